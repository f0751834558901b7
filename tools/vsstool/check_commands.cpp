// vsstool check and info: the header, the allocation table and every chain and directory,
// read with the storage engine on the file opened for reading.
//
// check verifies what a sound file keeps: every block number of a chain lies in the table and
// in the file, every block is in exactly one chain (table, free list, one element), the free list
// is ascending, each element's chain has the length its size and discarded count need, names are
// not empty and not doubled, and nested storages on streams are sound files themselves.
#include "vsstool.h"

#include "engine/block_allocation_table.h"
#include "engine/le.h"
#include "engine/multi_file_array.h"
#include "engine/root_storage.h"
#include "engine/stream_byte_array.h"

#include <comrt/bstr.h>

#include <filesystem>
#include <set>

namespace vsstool {

namespace {

using vss::CRef;

// Opens the file for reading while letting others read and write it, and returns an exit code. The
// open mode has to be set before OpenParts. *array is assigned before the outcome is known, so
// callers use it only after kExitOk.
int OpenEngine(const std::string& file, CRef<vss::CMultiFileArray>* array) {
    *array = vss::MakeRef<vss::CMultiFileArray>(file);
    (*array)->SetOpenMode(vss::kAccessRead, vss::kShareRead | vss::kShareWrite, vss::kAttributeNormal);
    HRESULT hr = (*array)->OpenParts();
    if (FAILED(hr)) {
        // Turned into ENOENT so that Fail reports a missing file as an ordinary system error.
        if (hr == vss::VSS_E_NOTFOUND) hr = HRESULT_FROM_ERRNO(ENOENT);
        return Fail(file, hr);
    }
    return kExitOk;
}

// Checks one storage file by walking its chains and noting an owner for each block reached. The
// owner list, table and block count belong to that one file, so a storage nested in a stream gets
// a Checker of its own and only its fault count is added here.
class Checker {
public:
    explicit Checker(std::string file) : file_(std::move(file)) {}

    int Faults() const { return faults_; }
    bool NotAStorageFile() const { return notStorage_; }

    // Checks one storage file (top-level, or nested in the stream at `where`).
    void CheckFile(vss::CPhysicalByteArray* array, const std::string& where) {
        CRef<vss::CRootStorage> root;
        std::string reason;
        if (FAILED(vss::CRootStorage::Open(array, true, &root, &reason))) {
            Fault(where.empty() ? "header" : where, "not a valid storage file: " + reason);
            // Only the top-level file has an empty `where`. A nested storage that cannot be opened
            // is an ordinary fault and does not change the exit code to kExitFormat.
            notStorage_ = where.empty();
            return;
        }
        vss::CBlockAllocationTable* table = root->Table();
        const int64_t entries = table->EntryCount();
        int64_t size = 0;
        array->GetSize(&size);
        // Counts the whole blocks behind the data offset. With an offset of 512, blocks of 512 and
        // a size of 5632 this gives 10, so blocks 1 to 10 are present.
        present_ = (size - table->DataOffset()) / table->BlockSize();
        // Indexed by block number, with an empty string for a block nobody has claimed yet. Claim
        // reads this list and table_, so both must be set before the first call.
        owner_.assign(static_cast<size_t>(entries), std::string());
        table_ = table;
        // The table claims its blocks first, so a later chain that runs into them is the one
        // reported. Its length is not compared, and blocks past the end of the file are accepted.
        Claim(table->TableStart(), where + "allocation table", -1, false);
        // The free list: ascending, inside the table.
        int64_t head = 0, prev = 0;
        // Entry 0 holds the head of the free list rather than a link of block 0. That is why valid
        // block numbers start at 1, and why "block 0 leads to" in a message means the head itself.
        table->GetEntry(0, &head);
        for (int64_t b = head, steps = 0; b != vss::END_OF_CHAIN; ++steps) {
            if (b < 1 || b >= entries) {
                Fault(where + "free list", "block " + std::to_string(prev) + " leads to " + std::to_string(b) + ", outside the table");
                break;
            }
            // A wrong order is reported but the walk goes on. For 4, 7, 4 the second 4 gives this
            // fault, and the owner test below then ends the loop.
            if (b <= prev) Fault(where + "free list", "not ascending: " + std::to_string(prev) + " is followed by " + std::to_string(b));
            if (!owner_[static_cast<size_t>(b)].empty()) {
                Fault(where + "free list", "block " + std::to_string(b) + " is also in " + owner_[static_cast<size_t>(b)]);
                break;
            }
            owner_[static_cast<size_t>(b)] = where + "free list";
            prev = b;
            table->GetEntry(b, &b);
            if (steps > entries) break;
        }
        // The root directory's chain is claimed before its children's, so a child that shares a
        // block with it is the one reported.
        CheckEntry(*root->Entry(), where + "root directory", true);
        CheckStorage(*root, where, 0);
        // Has to run last, when all chains have been claimed. With 128 entries and 10 blocks
        // present it looks at blocks 1 to 10. A chain cut short by a fault leaves its remaining
        // blocks unclaimed, so one bad link can also show up here as lost blocks.
        for (int64_t b = 1; b < std::min(entries, present_ + 1); ++b)
             if (owner_[static_cast<size_t>(b)].empty()) Fault(where.empty() ? "table" : where, "block " + std::to_string(b) + " is in no chain (lost)");
    }

private:
    void Fault(const std::string& where, const std::string& what) {
        std::printf("%s: %s: %s\n", file_.c_str(), where.c_str(), what.c_str());
        ++faults_;
    }

    // Marks the blocks of a chain; `expected` blocks (or -1: any number). False when the chain
    // is broken or meets a block that another chain holds.
    bool Claim(int64_t first, const std::string& what, int64_t expected, bool mustBePresent) {
        const int64_t entries = static_cast<int64_t>(owner_.size());
        int64_t count = 0, prev = first;
        for (int64_t b = first; b != vss::END_OF_CHAIN;) {
            if (b < 1 || b >= entries) {
                // A count of 0 means the element's own first block is bad. Otherwise the fault
                // lies in the table entry of prev.
                Fault(what, (count ? "block " + std::to_string(prev) + " leads to " : std::string("starts at ")) + std::to_string(b) + ", outside the table");
                return false;
            }
            // Not a reason to stop: the link to the next block is in the table, so the rest of the
            // chain can still be checked.
            if (mustBePresent && b > present_) Fault(what, "block " + std::to_string(b) + " lies beyond the end of the file");
            std::string& owner = owner_[static_cast<size_t>(b)];
            // Blocks are marked as the walk goes, so a chain 4, 7, 4 is caught when it reaches 4
            // again.
            if (owner == what) {
                Fault(what, "the chain loops back to block " + std::to_string(b));
                return false;
            }
            if (!owner.empty()) {
                Fault(what, "block " + std::to_string(b) + " is also in " + owner);
                return false;
            }
            owner = what;
            ++count;
            prev = b;
            table_->GetEntry(b, &b);
        }
        // A wrong length is a fault, yet the result stays true, because the chain itself is whole
        // and what lies below can be followed.
        if (expected >= 0 && count != expected)
            Fault(what, "the chain has " + std::to_string(count) + " blocks, its size needs " + std::to_string(expected));
        return true;
    }

    // Checks an element's record and claims its chain; false when what lies below it is not to
    // be followed (its chain is broken or belongs to another element).
    bool CheckEntry(const vss::CStorageEntry& e, const std::string& what, bool root) {
        // Negative counts end the check before the block count is computed from them, and the
        // chain is left unclaimed.
        if (e.Size() < 0) return Fault(what, "negative size " + std::to_string(e.Size())), false;
        if (e.Discarded() < 0) return Fault(what, "negative discarded count " + std::to_string(e.Discarded())), false;
        if (!root && e.Name().empty()) Fault(what, "an element without a name");
        if (!root && (e.Type() == 0 || e.Type() > 3)) Fault(what, "unknown element type " + std::to_string(e.Type()));
        const int64_t B = table_->BlockSize();
        const int64_t expected = vss::ChainBlockCount(e.Size(), e.Discarded(), B);
        // An element without a first block has no chain to claim. That is sound only when its size
        // and discarded count need no blocks.
        if (e.FirstBlock() == vss::END_OF_CHAIN) {
            if (expected > 0) Fault(what, "size " + std::to_string(e.Size()) + " but no blocks");
            return true;
        }
        return Claim(e.FirstBlock(), what, expected, true);
    }

    // Checks the elements of one directory and goes down into those that hold others. `where` is
    // the prefix for messages and already ends in its separator: an element "data" in "docs/" is
    // "docs/data", and a root directory nested in it is "docs/data: root directory".
    void CheckStorage(vss::CStorage& storage, const std::string& where, int depth) {
        // Elements that could be read are still checked after this fault.
        if (FAILED(storage.DirectoryError()))
            Fault(where.empty() ? "root directory" : where, "the directory cannot be read whole: " + ErrorText(storage.DirectoryError()));
        // A directory is a row of 128-byte records. A size of 300 would leave 44 bytes over and is
        // reported.
        if (storage.Entry()->Size() % vss::kEntrySize != 0)
            Fault(where.empty() ? "root directory" : where, "directory size " + std::to_string(storage.Entry()->Size()) + " is not a multiple of 128");
        int32_t count = 0;
        storage.GetElementCount(&count);
        std::set<std::u16string> names;
        for (int32_t i = 0; i < count; ++i) {
            vss::CStorageEntry* e = storage.ChildEntry(i);
            const std::string path = where + comrt::Utf16ToUtf8(e->Name());
            if (!names.insert(e->Name()).second && !e->CanOpenAsStorage()) Fault(path, "a second element of this name");
            // A broken or shared chain is not read through, so nothing below this element is
            // visited.
            if (!CheckEntry(*e, path, false)) continue;
            // The root is depth 0 and the limit bounds the recursion, so directories down to depth
            // 64 are read.
            if (e->Type() == vss::vssFlags_TypeStorage && depth < 64) {
                CRef<vss::CStorage> sub;
                HRESULT hr = storage.OpenStorage(e->Name().c_str(), vss::vssFlags_OpenStorageReadOnly, &sub);
                // A substorage uses the block table of the same file, so this Checker and its
                // owner list carry on.
                if (SUCCEEDED(hr)) CheckStorage(*sub, path + "/", depth + 1);
                else Fault(path, "cannot be opened: " + ErrorText(hr));
            } else if (e->Type() == vss::vssFlags_TypeStorageOnStream) {
                CRef<vss::CStream> data;
                if (SUCCEEDED(storage.OpenStream(e->Name().c_str(), vss::vssFlags_OpenStreamReadOnly, &data))) {
                    // The stream holds a complete storage file with its own header and table. Its
                    // block numbers start again at 1 and must not be mixed with the owners of the
                    // outer file.
                    Checker nested(file_);
                    auto array = vss::MakeRef<vss::CStreamByteArray>(data.Get());
                    nested.CheckFile(array.Get(), path + ": ");
                    faults_ += nested.Faults();
                }
            }
        }
    }

    std::string file_;
    int faults_ = 0;
    bool notStorage_ = false;
    int64_t present_ = 0;
    // Taken from a root that is local to CheckFile, so it must not be used after CheckFile
    // returns.
    vss::CBlockAllocationTable* table_ = nullptr;
    std::vector<std::string> owner_;  // which chain each block is in
};

}  // namespace

// Returns kExitOk for a file without faults, kExitFormat when the file itself cannot be opened as
// a storage, and kExitFailed for other faults.
int CommandCheck(const std::string& file) {
    CRef<vss::CMultiFileArray> array;
    if (int rc = OpenEngine(file, &array)) return rc;
    Checker checker(file);
    checker.CheckFile(array.Get(), "");
    if (checker.Faults() == 0) {
        std::printf("%s: sound\n", file.c_str());
        return kExitOk;
    }
    std::printf("%s: %d fault%s\n", file.c_str(), checker.Faults(), checker.Faults() == 1 ? "" : "s");
    return checker.NotAStorageFile() ? kExitFormat : kExitFailed;
}

int CommandInfo(const std::string& file) {
    CRef<vss::CMultiFileArray> array;
    if (int rc = OpenEngine(file, &array)) return rc;
    // Zeroed because a short file fills only part of it. `got` tells how much was read.
    uint8_t header[vss::kHeaderSize] = {};
    int32_t got = 0;
    array->ReadAt(0, header, vss::kHeaderSize, &got);
    int64_t size = 0;
    array->GetSize(&size);
    std::printf("file            %s\n", file.c_str());
    std::printf("size            %lld bytes in %d part file%s (part size limit %lld)\n", static_cast<long long>(size),
                array->PartCount(), array->PartCount() == 1 ? "" : "s", static_cast<long long>(array->PartLimit()));
    for (int n = 1; n <= array->PartCount(); ++n) {
        const std::string part = vss::PartName(file, n);
        std::error_code ec;
        // When the size cannot be read, file_size returns the largest unsigned value instead of
        // throwing, and the cast prints it as -1.
        std::printf("  part %-4d     %s (%lld bytes)\n", n, part.c_str(), static_cast<long long>(std::filesystem::file_size(part, ec)));
    }
    CRef<vss::CRootStorage> root;
    std::string reason;
    // The result is judged only after the header fields are printed, so a file that the engine
    // rejects still shows what its header says.
    const HRESULT hr = vss::CRootStorage::Open(array.Get(), true, &root, &reason);
    // The last field printed ends at byte 56, so 64 bytes cover them all. A shorter file skips
    // this part.
    if (got >= 64) {
        std::printf("signature       %s\n", std::memcmp(header, vss::kSignature, sizeof vss::kSignature) == 0 ? "\"Vestrel Structured Storage\"" : "missing");
        std::printf("table width     %d bytes per entry\n", vss::GetLE32(header + 32));
        std::printf("block size      %u bytes\n", static_cast<unsigned>(vss::GetLE32(header + 36)));
        std::printf("data offset     %d\n", vss::GetLE32(header + 40));
        std::printf("entry size      %d\n", vss::GetLE32(header + 44));
        std::printf("table start     block %lld\n", static_cast<long long>(vss::GetLE64(header + 48)));
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "vsstool: %s: not a valid storage file: %s\n", file.c_str(), reason.c_str());
        return kExitFormat;
    }
    vss::CBlockAllocationTable* table = root->Table();
    int32_t count = 0;
    root->GetElementCount(&count);
    std::printf("root flags      0x%08X\n", static_cast<unsigned>(root->Entry()->Flags()));
    std::printf("root elements   %d\n", count);
    // The block count follows from the entries: 1024 entries of 4 bytes in blocks of 512 take 8
    // blocks.
    std::printf("table           %lld entries in %lld blocks\n", static_cast<long long>(table->EntryCount()),
                static_cast<long long>(table->EntryCount() * table->EntryWidth() / table->BlockSize()));
    std::printf("blocks in file  %lld\n", static_cast<long long>((size - table->DataOffset()) / table->BlockSize()));
    std::printf("free blocks     %lld\n", static_cast<long long>(table->CountFreeBlocks()));
    return kExitOk;
}

}  // namespace vsstool
