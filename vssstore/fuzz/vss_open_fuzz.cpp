// Fuzz target: arbitrary bytes opened as a storage file and walked through the engine: every
// storage (nested ones on streams too) listed, every stream read whole; then, on a copy, a
// stream created, written, shrunk, discarded and an element destroyed. Any result code is fine;
// a crash, a leak, a sanitizer report or a hang is not.
#include "engine/memory_byte_array.h"
#include "engine/root_storage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace vss;

// Elements visited per input at most: a damaged tree may list one directory many times over,
// and walking every path of it would take exponential time in the harness itself.
int g_budget = 0;

void Walk(CStorage& storage, int depth) {
    int32_t count = 0;
    storage.GetElementCount(&count);
    for (int32_t i = 1; i <= count && i <= 64 && --g_budget > 0; ++i) {
        std::u16string name;
        int32_t flags = 0;
        if (FAILED(storage.GetElementInfo(i, &name, &flags, nullptr, nullptr))) continue;
        if ((flags & vssFlags_TypeStorage) && depth < 6) {
            CRef<CStorage> sub;
            if (SUCCEEDED(storage.OpenStorage(name.c_str(), vssFlags_OpenStorageReadOnly, &sub))) Walk(*sub, depth + 1);
        }
        if (flags & vssFlags_TypeStream) {
            CRef<CStream> s;
            if (FAILED(storage.OpenStream(name.c_str(), vssFlags_OpenStreamReadOnly, &s))) continue;
            std::vector<uint8_t> buffer(8192);
            for (int reads = 0; reads < 256; ++reads) {
                int32_t n = 0;
                if (FAILED(s->Read(buffer.data(), static_cast<int32_t>(buffer.size()), &n)) || n == 0) break;
            }
        }
    }
}

void Change(CStorage& root) {
    CRef<CStream> s;
    if (SUCCEEDED(root.CreateStream(u"fuzz", vssFlags_CreateStream, &s))) {
        std::vector<uint8_t> data(5000, 0x5A);
        s->Write(data.data(), static_cast<int32_t>(data.size()), nullptr);
        s->SetSize(1200);
        s->Discard(700);
        s.Reset();
    }
    std::u16string first;
    if (SUCCEEDED(root.GetElementInfo(1, &first, nullptr, nullptr, nullptr))) root.DestroyElement(first.c_str());
    root.Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    g_budget = 400;
    {
        auto array = MakeRef<CMemoryByteArray>(bytes);
        CRef<CRootStorage> root;
        if (SUCCEEDED(CRootStorage::Open(array.Get(), true, &root))) Walk(*root, 0);
    }
    {
        auto array = MakeRef<CMemoryByteArray>(bytes);
        array->maxSize = 16 << 20;
        CRef<CRootStorage> root;
        if (SUCCEEDED(CRootStorage::Open(array.Get(), false, &root))) Change(*root);
    }
    return 0;
}
