// Basic types and result codes of the component runtime.
//
// The suite's code is written against the names of the Windows component object system
// (HRESULT, BSTR, VARIANT_BOOL, LONG ...), so that it reads like the design it implements.
// Widths follow the automation model, not the Linux C ABI: LONG and ULONG are 32 bits here,
// while C `long` is 64 bits on Linux. Never use `long` for an interface parameter.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using CHAR = char;
using SHORT = int16_t;
using USHORT = uint16_t;
using WORD = uint16_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using FLOAT = float;
using DOUBLE = double;
using BOOL = int32_t;
using PVOID = void*;
using LPVOID = void*;

using HRESULT = int32_t;
using SCODE = int32_t;

using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
// Length-prefixed UTF-16 automation string; see comrt/bstr.h.
using BSTR = OLECHAR*;

using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Automation date: days since 30 December 1899, fraction is the time of day.
using DATE = double;
using DISPID = int32_t;
using MEMBERID = DISPID;
using LCID = uint32_t;
using VARTYPE = uint16_t;
using OLE_COLOR = uint32_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct LARGE_INTEGER {
    LONGLONG QuadPart;
};
struct ULARGE_INTEGER {
    ULONGLONG QuadPart;
};

// 100-nanosecond intervals since 1 January 1601 (UTC), split in two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// ---- Result codes ----------------------------------------------------------------------------

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr int FACILITY_NULL = 0;
inline constexpr int FACILITY_RPC = 1;
inline constexpr int FACILITY_DISPATCH = 2;
inline constexpr int FACILITY_STORAGE = 3;
inline constexpr int FACILITY_ITF = 4;
inline constexpr int FACILITY_WIN32 = 7;

constexpr HRESULT MAKE_HRESULT(unsigned severity, unsigned facility, unsigned code) {
    return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
constexpr unsigned HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }
constexpr unsigned HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu; }

// System errors travel as 0x8007xxxx. On this platform the code inside is the errno value
// (0 maps to S_OK, as on Windows); comrt's message texts read it back with strerror.
constexpr HRESULT HRESULT_FROM_WIN32(unsigned code) {
    return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
constexpr HRESULT HRESULT_FROM_ERRNO(int err) { return HRESULT_FROM_WIN32(static_cast<unsigned>(err)); }

#define COMRT_HR(x) static_cast<HRESULT>(x##u)

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;

inline constexpr HRESULT E_NOTIMPL = COMRT_HR(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = COMRT_HR(0x80004002);
inline constexpr HRESULT E_POINTER = COMRT_HR(0x80004003);
inline constexpr HRESULT E_ABORT = COMRT_HR(0x80004004);
inline constexpr HRESULT E_FAIL = COMRT_HR(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = COMRT_HR(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = COMRT_HR(0x80070005);
inline constexpr HRESULT E_HANDLE = COMRT_HR(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = COMRT_HR(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = COMRT_HR(0x80070057);

inline constexpr HRESULT CLASS_E_NOAGGREGATION = COMRT_HR(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = COMRT_HR(0x80040111);

inline constexpr HRESULT REGDB_E_READREGDB = COMRT_HR(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = COMRT_HR(0x80040151);
inline constexpr HRESULT REGDB_E_KEYMISSING = COMRT_HR(0x80040152);
inline constexpr HRESULT REGDB_E_INVALIDVALUE = COMRT_HR(0x80040153);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = COMRT_HR(0x80040154);
inline constexpr HRESULT REGDB_E_IIDNOTREG = COMRT_HR(0x80040155);

inline constexpr HRESULT CONNECT_E_NOCONNECTION = COMRT_HR(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = COMRT_HR(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = COMRT_HR(0x80040202);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = COMRT_HR(0x80040203);

inline constexpr HRESULT CO_E_NOTINITIALIZED = COMRT_HR(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = COMRT_HR(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = COMRT_HR(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = COMRT_HR(0x800401F9);

inline constexpr HRESULT RPC_E_CHANGED_MODE = COMRT_HR(0x80010106);
inline constexpr HRESULT RPC_E_TIMEOUT = COMRT_HR(0x8001011F);

inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = COMRT_HR(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = COMRT_HR(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = COMRT_HR(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = COMRT_HR(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = COMRT_HR(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = COMRT_HR(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = COMRT_HR(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = COMRT_HR(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = COMRT_HR(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = COMRT_HR(0x8002000B);
inline constexpr HRESULT DISP_E_UNKNOWNLCID = COMRT_HR(0x8002000C);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = COMRT_HR(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = COMRT_HR(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = COMRT_HR(0x8002000F);
inline constexpr HRESULT DISP_E_BADCALLEE = COMRT_HR(0x80020010);
inline constexpr HRESULT DISP_E_NOTACOLLECTION = COMRT_HR(0x80020011);
inline constexpr HRESULT DISP_E_DIVBYZERO = COMRT_HR(0x80020012);

inline constexpr HRESULT TYPE_E_REGISTRYACCESS = COMRT_HR(0x8002801C);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = COMRT_HR(0x8002801D);
inline constexpr HRESULT TYPE_E_INVALIDSTATE = COMRT_HR(0x80028029);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = COMRT_HR(0x8002802B);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = COMRT_HR(0x80029C4A);

inline constexpr HRESULT STG_E_INVALIDFUNCTION = COMRT_HR(0x80030001);
inline constexpr HRESULT STG_E_FILENOTFOUND = COMRT_HR(0x80030002);
inline constexpr HRESULT STG_E_ACCESSDENIED = COMRT_HR(0x80030005);
inline constexpr HRESULT STG_E_INVALIDPOINTER = COMRT_HR(0x80030009);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = COMRT_HR(0x80030057);
inline constexpr HRESULT STG_E_MEDIUMFULL = COMRT_HR(0x80030070);

// Marks a function whose symbol a server library exports to the runtime (entry points).
#define COMRT_EXPORT extern "C" __attribute__((visibility("default")))
