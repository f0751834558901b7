// Helpers of the engine tests: a private temporary folder and shortcuts to build files.
#pragma once

#include "engine/block_allocation_table.h"
#include "engine/le.h"
#include "engine/memory_byte_array.h"
#include "engine/multi_file_array.h"
#include "engine/root_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vss::test {

// Supplies the tests with storage files and the data to put in them. A file is created by the
// engine in memory, assembled byte by byte from a RawFile whose links the test picks, or kept on
// disk in a temporary folder that vanishes with its TempDir. A memory array keeps its bytes after
// a root or table on it is released, so a test can open it again and check what was really stored.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vsstest.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    // Deletes the folder with everything in it, so a TempDir must outlive the arrays that use its
    // files.
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A new, empty storage file in memory.
inline CRef<CMemoryByteArray> NewMemoryFile(int32_t flags = vssFlags_CreateSmallFile) {
    auto array = MakeRef<CMemoryByteArray>();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(CBlockAllocationTable::CreateStorageFile(array.Get(), flags, kHeaderSize), S_OK);
    return array;
}

inline CRef<CRootStorage> OpenRoot(CPhysicalByteArray* array, bool readOnly = false) {
    CRef<CRootStorage> root;
    EXPECT_EQ(CRootStorage::Open(array, readOnly, &root), S_OK);
    return root;
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after a short period.
        // Seed 1 becomes 1103527590 and gives 198 as the first byte.
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

}  // namespace vss::test

namespace vss::test {

// A storage file made byte by byte: header with the given fields, table block(s) holding
// `entries` (the rest END_OF_CHAIN), and `blocks` blocks in all (the table's included), zero.
struct RawFile {
    int32_t width = 4;
    int32_t blockSize = 512;
    int32_t dataOffset = 256;
    int64_t tableStart = 1;
    int64_t blocks = 1;
    std::vector<int64_t> entries;  // entry k at index k

    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> f(static_cast<size_t>(dataOffset + blocks * blockSize), 0);
        std::memcpy(f.data(), kSignature, sizeof kSignature);
        auto put = [&](size_t at, int64_t v, int w) {
            // Going through unsigned makes -1 come out as 0xFF in every byte, whatever the width.
            for (int i = 0; i < w; ++i) f[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
        };
        put(32, width, 4);
        put(36, blockSize, 4);
        put(40, dataOffset, 4);
        put(44, 128, 4);
        put(48, tableStart, 8);
        const char16_t root[] = u"$Root$";
        for (int i = 0; root[i]; ++i) put(64 + 2 * i, root[i], 2);
        put(128, 1, 4);
        put(144, -1, 8);
        const int64_t perBlock = blockSize / width;
        // Fills one block only, 512 / 4 = 128 entries by default; a longer list is cut there.
        // blocks must be at least 1, or these writes would pass the end of the vector.
        for (int64_t k = 0; k < perBlock; ++k)
            put(static_cast<size_t>(dataOffset + k * width), k < static_cast<int64_t>(entries.size()) ? entries[k] : -1, width);
        return f;
    }
};

inline CRef<CMemoryByteArray> MemoryFile(const std::vector<uint8_t>& bytes) { return MakeRef<CMemoryByteArray>(bytes); }

}  // namespace vss::test
