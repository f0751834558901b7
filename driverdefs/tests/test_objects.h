// Objects behind the late-binding tests, made in test_objects.cpp the way a driver of the family
// makes its automation objects over SorvaneDriver.h. Only IUnknown crosses this header, so the
// tests that use them know the interfaces from the registered type library alone.
#pragma once

#include <comrt/unknown.h>

namespace sorvane_test {

// An IImageLoaderProgress whose Completion starts at `completion`; its IDispatch goes through the
// registered SorvaneDriver library.
HRESULT CreateProgressObject(LONG completion, IUnknown** out);

// An IDrvConfigurationMonitor that is the source of _IDrvConfigurationMonitorEvents: its
// PollForMainframes reports one mainframe by NewMainframe("USB", "IES1234567").
HRESULT CreateMonitorObject(IUnknown** out);

}  // namespace sorvane_test
