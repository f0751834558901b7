// Initialisation, memory and creation of objects by class id.
//
// The multithreaded apartment is the only one: CoInitializeEx accepts COINIT_MULTITHREADED
// (any other model gives RPC_E_CHANGED_MODE) and counts calls per thread. CoCreateInstance and
// CoGetClassObject look the class id up in the registry (CLSID\{..}\InprocServer32, whose
// default value must be an absolute path; a relative one is refused), dlopen the library once
// per process, and call its DllGetClassObject. CoFreeUnusedLibraries unloads libraries whose
// DllCanUnloadNow answers S_OK.
#pragma once

#include <comrt/unknown.h>

#include <cstddef>
#include <string>

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
inline HRESULT CoInitialize(void* pvReserved) { return CoInitializeEx(pvReserved, COINIT_MULTITHREADED); }
void CoUninitialize();

void* CoTaskMemAlloc(size_t cb);
void* CoTaskMemRealloc(void* pv, size_t cb);
void CoTaskMemFree(void* pv);

// Errors: CO_E_NOTINITIALIZED (no thread of the process has called CoInitializeEx; one that
// has not uses the process's apartment, as on Windows); REGDB_E_CLASSNOTREG (no registration);
// REGDB_E_INVALIDVALUE (the registered path is relative, or the registry file is damaged);
// CO_E_DLLNOTFOUND (the file is missing); CO_E_ERRORINDLL (it cannot be loaded or has no
// DllGetClassObject); otherwise what the server's entry point or class factory answers.
// comrt::LastActivationError says which file and why.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv);
void CoFreeUnusedLibraries();

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);  // CO_E_CLASSSTRING when not registered
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);  // CoTaskMemAlloc'ed
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);          // "{..}" or a registered ProgID
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);      // CoTaskMemAlloc'ed
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);   // characters written with NUL, 0 if too small
HRESULT OleRun(IUnknown* pUnknown);                              // objects here are always running

// The four entry points every server library exports (declare them with COMRT_EXPORT).
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

namespace comrt {
// Why the calling thread's last creation or class lookup failed (which class, which file), for
// people.
std::string LastActivationError();
}  // namespace comrt
