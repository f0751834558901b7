// Result codes, flag values and format constants of the VSS structured storage.
//
// These values are part of the file format and of the automation interface: files written here
// must open where the original library opened them and the other way round, and callers test
// the codes by value. Change none of them.
#pragma once

#include <comrt/types.h>

#include <cstdint>

namespace vss {

// ---- Result codes ------------------------------------------------------------------------------
inline constexpr HRESULT VSS_E_INVALIDNAME = COMRT_HR(0x81016000);
inline constexpr HRESULT VSS_E_ALREADYEXISTS = COMRT_HR(0x81016001);
inline constexpr HRESULT VSS_E_NOTFOUND = COMRT_HR(0x81016002);
inline constexpr HRESULT VSS_E_ELEMENTOPEN = COMRT_HR(0x81016003);
inline constexpr HRESULT VSS_E_BADINDEX = COMRT_HR(0x81016004);
inline constexpr HRESULT VSS_E_INVALIDFORMAT = COMRT_HR(0x81016005);
inline constexpr HRESULT VSS_E_DISCARDED = COMRT_HR(0x81016006);
inline constexpr HRESULT VSS_E_NULLARGUMENT = COMRT_HR(0x82001001);
inline constexpr HRESULT VSS_E_NULLOUTPUT = COMRT_HR(0x82001003);
inline constexpr HRESULT VSS_E_READONLY = COMRT_HR(0x82001100);
inline constexpr HRESULT VSS_E_OUTOFMEMORY = COMRT_HR(0x81031105);

// ---- Flags (vssFlags) --------------------------------------------------------------------------
inline constexpr int32_t vssFlags_TypeMask = 15;
inline constexpr int32_t vssFlags_TypeStorage = 1;
inline constexpr int32_t vssFlags_TypeStream = 2;
inline constexpr int32_t vssFlags_TypeStorageOnStream = 3;
inline constexpr int32_t vssFlags_AllowDuplicateName = 0x10;  // has no name in the interface
inline constexpr int32_t vssFlags_BlockSizeMask = 0xF00;
inline constexpr int32_t vssFlags_BlockSize256 = 0x100;
inline constexpr int32_t vssFlags_BlockSize512 = 0x200;
inline constexpr int32_t vssFlags_BlockSize1k = 0x300;
inline constexpr int32_t vssFlags_BlockSize2k = 0x400;
inline constexpr int32_t vssFlags_BlockSize4k = 0x500;
inline constexpr int32_t vssFlags_BlockSize8k = 0x600;
inline constexpr int32_t vssFlags_BlockSize16k = 0x700;
inline constexpr int32_t vssFlags_BlockSize32k = 0x800;
inline constexpr int32_t vssFlags_BlockSize64k = 0x900;
inline constexpr int32_t vssFlags_BATMask = 0xF000;
inline constexpr int32_t vssFlags_BAT8 = 0x1000;
inline constexpr int32_t vssFlags_BAT16 = 0x2000;
inline constexpr int32_t vssFlags_BAT32 = 0x4000;
inline constexpr int32_t vssFlags_AccessMask = 0xF0000;
inline constexpr int32_t vssFlags_AccessReadOnly = 0x10000;
inline constexpr int32_t vssFlags_AccessReadWrite = 0x20000;
inline constexpr int32_t vssFlags_AccessNotShared = 0x40000;
inline constexpr int32_t vssFlags_Hidden = 0x100000;
inline constexpr int32_t vssFlags_DeleteOnRelease = 0x200000;
inline constexpr int32_t vssFlags_NoErrorReturn = 0x1000000;
inline constexpr int32_t vssFlags_CreateStorage = 131073;
inline constexpr int32_t vssFlags_CreateStream = 131074;
inline constexpr int32_t vssFlags_CreateStorageOnStream = 147715;
inline constexpr int32_t vssFlags_CreateFile = 148993;
inline constexpr int32_t vssFlags_CreateSmallFile = 147969;
inline constexpr int32_t vssFlags_OpenStorage = 131073;
inline constexpr int32_t vssFlags_OpenStream = 131074;
inline constexpr int32_t vssFlags_OpenStorageReadOnly = 65537;
inline constexpr int32_t vssFlags_OpenStreamReadOnly = 65538;

inline constexpr int32_t vssSeekFlags_Begin = 0;
inline constexpr int32_t vssSeekFlags_Current = 1;
inline constexpr int32_t vssSeekFlags_End = 2;

// ---- Format ------------------------------------------------------------------------------------
inline constexpr int64_t END_OF_CHAIN = -1;
inline constexpr int32_t kHeaderSize = 256;
inline constexpr int32_t kEntrySize = 128;
inline constexpr int32_t kRootEntryOffset = 64;
inline constexpr int32_t kNameUnits = 31;      // code units of a name that are stored
inline constexpr int32_t kPropertyBytes = 24;
inline constexpr char kSignature[] = "Vestrel Structured Storage";  // 26 characters and the NUL

// Blocks needed to hold `bytes` bytes (bytes >= 0), without overflow for any size.
constexpr int64_t BlocksFor(int64_t bytes, int64_t blockSize) {
    return bytes / blockSize + (bytes % blockSize != 0 ? 1 : 0);
}
// Blocks the chain of an element of this size and discarded count holds: whole blocks below
// the discarded count went back to the free list.
constexpr int64_t ChainBlockCount(int64_t size, int64_t discarded, int64_t blockSize) {
    if (size <= 0) return 0;
    const int64_t n = BlocksFor(size, blockSize) - discarded / blockSize;
    return n > 0 ? n : 0;
}

// Block size and table entry width chosen by creation flags.
constexpr int32_t BlockSizeFromFlags(int32_t flags) {
    const int32_t code = (flags & vssFlags_BlockSizeMask) >> 8;
    return code >= 1 && code <= 0xB ? 128 << code : 256;
}
// 1 for BAT8 (not supported: creation refuses it), 2 for BAT16, otherwise 4.
constexpr int32_t EntryWidthFromFlags(int32_t flags) {
    switch (flags & vssFlags_BATMask) {
        case vssFlags_BAT8: return 1;
        case vssFlags_BAT16: return 2;
        default: return 4;
    }
}

// Access modes, share modes and attributes handed to part files, with the values they have on
// Windows so that the fields of a multi-part array read the same.
inline constexpr uint32_t kAccessRead = 0x80000000u;
inline constexpr uint32_t kAccessWrite = 0x40000000u;
inline constexpr uint32_t kShareRead = 1;
inline constexpr uint32_t kShareWrite = 2;
inline constexpr uint32_t kAttributeHidden = 2;
inline constexpr uint32_t kAttributeNormal = 0x80;

// A sharing conflict with another holder of the file: the read-only open tells it from other
// failures and retries with write sharing.
inline constexpr HRESULT kSharingViolation = HRESULT_FROM_ERRNO(16 /* EBUSY */);

}  // namespace vss
