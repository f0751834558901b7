// What the file system says of a package's files, to tell cheaply whether the package changed
// on disk since it was checked (the batch mode hashes its package once per run and its
// sessions take that check over while the stamp is the same).
//
// A package is one storage file, or several parts when it is larger than the volume's part
// limit: PATH, PATH.F0002, PATH.F0003, ... up to the first that does not exist (the storage
// library's part names). The stamp holds, for each part, its device, inode, size, and the times
// of its last modification and of its last change (ctime, which no program can set back). A
// file replaced by another (a rename over it) has another inode; one rewritten in place has a
// new modification and change time.
//
// One limit of every such stamp: two writes within one step of the file system's clock (2 s on
// FAT, a clock tick elsewhere) leave the same times. So a stamp whose files were modified less
// than kSettledMs before it was taken is not Settled, and a check made then must not be taken
// over. The modification time is the one looked at: every write sets it to the clock; a writer
// that sets it back (cp -p, rsync -t) changes the change time, which the stamp compares too, and
// would have to set back the same time on a file of the same size within the same step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flashwright {

struct PackageFileStamp {
    // FAT keeps modification times in steps of 2 s; this is above every file system's step.
    static constexpr int64_t kSettledMs = 3000;

    struct Part {
        uint64_t device = 0, inode = 0;
        int64_t size = 0;
        int64_t modifiedNs = 0, changedNs = 0;  // since the epoch
        bool operator==(const Part&) const = default;
    };
    std::vector<Part> parts;  // empty: the package's first file cannot be looked at
    int64_t takenNs = 0;      // the system clock when the stamp was taken

    // Both stamps describe files that exist and are, by the stamp, the same.
    bool Same(const PackageFileStamp& other) const { return !parts.empty() && parts == other.parts; }
    // The files were last modified more than kSettledMs before the stamp was taken.
    bool Settled() const;
};

PackageFileStamp StampPackageFiles(const std::string& path);

}  // namespace flashwright
