// The automation layer's pieces, as the server's entry points and the objects use each other:
// the class factories of the two creatable classes, and a new mainframe object for the
// monitor's GetMainframe.
#pragma once

#include <comrt/unknown.h>

namespace korax3300 {

HRESULT CreateDrvConfigurationFactory(REFIID riid, void** ppv);
HRESULT CreateDrvMainFrameFactory(REFIID riid, void** ppv);
HRESULT CreateDrvMainFrame(REFIID riid, void** ppv);

}  // namespace korax3300
