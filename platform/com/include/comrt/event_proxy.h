// Firing events: how an object calls every sink advised on one of its connection points.
//
// The CProxy_<Events> templates that tools/idl generates for each event dispinterface build the
// arguments and call FireEvent. FireEvent takes a snapshot of the connections through the public
// IConnectionPoint::EnumConnections (each entry holds a reference), so no lock of the connection
// point is held while a sink runs and a sink may Unadvise from inside its handler.
#pragma once

#include <comrt/connpoint.h>
#include <comrt/dispatch.h>

namespace comrt {

// Calls IDispatch::Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD) on every sink
// of `point`, with rgvarg holding the arguments in reverse order (last argument first); the
// arguments are borrowed, not freed. Returns the result of the last sink's Invoke, S_OK when no
// sink is advised, or the failure of the enumeration. Sinks without IDispatch are skipped.
HRESULT FireEvent(IConnectionPoint* point, DISPID dispid, VARIANTARG* rgvarg, UINT cArgs);

// The same, on the connection point that `container` has for the event interface `iid`.
HRESULT FireEvent(IConnectionPointContainer* container, REFIID iid, DISPID dispid, VARIANTARG* rgvarg, UINT cArgs);

}  // namespace comrt
