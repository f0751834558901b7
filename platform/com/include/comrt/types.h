// Basic types and result codes of the component runtime.
//
// The suite's code is written against the names of the Windows component object system
// (HRESULT, BSTR, VARIANT_BOOL, LONG ...), so that it reads like the design it implements.
// Widths follow the automation model, not the Linux C ABI: LONG and ULONG are 32 bits here,
// while C `long` is 64 bits on Linux. Never use `long` for an interface parameter.
#pragma once

#include <cerrno>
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

constexpr HRESULT HRESULT_FROM_WIN32(unsigned code) {
    return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// System error numbers of the Win32 facility that errno values translate to.
inline constexpr unsigned ERROR_FILE_NOT_FOUND = 2;
inline constexpr unsigned ERROR_PATH_NOT_FOUND = 3;
inline constexpr unsigned ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr unsigned ERROR_ACCESS_DENIED = 5;
inline constexpr unsigned ERROR_INVALID_HANDLE = 6;
inline constexpr unsigned ERROR_OUTOFMEMORY = 14;
inline constexpr unsigned ERROR_WRITE_PROTECT = 19;
inline constexpr unsigned ERROR_SHARING_VIOLATION = 32;
inline constexpr unsigned ERROR_NOT_SUPPORTED = 50;
inline constexpr unsigned ERROR_FILE_EXISTS = 80;
inline constexpr unsigned ERROR_INVALID_PARAMETER = 87;
inline constexpr unsigned ERROR_BROKEN_PIPE = 109;
inline constexpr unsigned ERROR_DISK_FULL = 112;
inline constexpr unsigned ERROR_DIR_NOT_EMPTY = 145;
inline constexpr unsigned ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr unsigned ERROR_FILE_TOO_LARGE = 223;
inline constexpr unsigned ERROR_IO_DEVICE = 1117;
inline constexpr unsigned ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr unsigned ERROR_CONNECTION_REFUSED = 1225;
inline constexpr unsigned ERROR_TIMEOUT = 1460;

// errno values without a Win32 counterpart keep their number in this range, so that no errno
// is ever mistaken for a Win32 code of another meaning (errno 5 EIO is not ERROR_ACCESS_DENIED).
inline constexpr unsigned kErrnoCodeBase = 0xF000;

namespace comrt::detail {
struct ErrnoWin32 {
    int err;
    unsigned win32;
};
// The first errno of a Win32 code is the one its text falls back to.
inline constexpr ErrnoWin32 kErrnoWin32[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_OUTOFMEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EIO, ERROR_IO_DEVICE},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ETIMEDOUT, ERROR_TIMEOUT},
};
}  // namespace comrt::detail

// The Win32 code that stands for an errno value (0 for 0).
constexpr unsigned Win32ErrorFromErrno(int err) {
    if (err == 0) return 0;
    for (const auto& m : comrt::detail::kErrnoWin32)
        if (m.err == err) return m.win32;
    return kErrnoCodeBase | (static_cast<unsigned>(err) & 0x0FFFu);
}

// System errors travel as 0x8007xxxx, as on Windows: errno values with a Win32 counterpart
// become it, the others keep their number above kErrnoCodeBase.
constexpr HRESULT HRESULT_FROM_ERRNO(int err) { return HRESULT_FROM_WIN32(Win32ErrorFromErrno(err)); }

// The errno value behind a system error (0 when hr is not one), for strerror texts.
constexpr int ErrnoFromHResult(HRESULT hr) {
    const uint32_t u = static_cast<uint32_t>(hr);
    if ((u & 0xFFFF0000u) != 0x80070000u) return 0;
    const unsigned code = u & 0xFFFFu;
    if (code >= kErrnoCodeBase) return static_cast<int>(code - kErrnoCodeBase);
    for (const auto& m : comrt::detail::kErrnoWin32)
        if (m.win32 == code) return m.err;
    return 0;
}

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
