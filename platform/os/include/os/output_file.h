// COutputFile: where a program writes a result that must appear whole or not at all, with the
// targets a user names on a command line taken as a shell's redirection takes them.
//
// What a path means (decided when the file is opened):
//   1. "-", "/dev/stdout", "/dev/stderr", "/dev/fd/N" and "/proc/self/fd/N" are the process's
//      own descriptor (a copy of it), written as the bytes come and never closed or replaced.
//   2. A path where something other than a regular file stands (a terminal, a pipe, a device, a
//      socket, a symbolic link) is written in place: opened for writing, following a link, never
//      created, moved or removed; what it leads to is emptied first when it is a regular file.
//   3. Any other path (nothing there, or a regular file) gets a new file beside it under a hidden
//      temporary name ('.', up to 200 characters of the name, '.', six random characters), made
//      with O_EXCL (no link followed) and the mode of any new file (0666 less the umask). Commit
//      puts it at the path: exchanged with an old file there, which is then removed (as atomic as
//      renaming over it, but ext4 flushes a file renamed over another at once), or renamed there.
//      Abandon, a failed write or the destructor removes it; the path then holds what it held.
// Only case 3 is whole or nothing; cases 1 and 2 cannot take back what a reader has seen.
// Nothing is flushed to disk (as with cp). Failures give the errno's HRESULT and a text for
// people that names the path ("cannot write /data/run.csv: No space left on device").
#pragma once

#include <comrt/types.h>

#include <span>
#include <string>

namespace os {

// The two steps of a file that replaces another whole (case 3 below), for writers with a policy
// of their own. CreateBeside makes the new file under a hidden temporary name beside `path` and
// returns its descriptor (-1 and errno when none can be made). PutInPlace puts the closed file
// at `path`; 0 or the errno of the failure (the temporary file is then still there).
int CreateBeside(const std::string& path, std::string* temporary);
int PutInPlace(const std::string& temporary, const std::string& path);

class COutputFile {
public:
    enum class Kind { NewFile, InPlace, Descriptor };

    COutputFile() = default;
    ~COutputFile();
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Whether a file can be written at `path` now, without writing anything: the folder of a new
    // file exists and takes new files (tried with an unnamed file where the file system has
    // them), a target written in place may be written, a path naming a folder is refused.
    static HRESULT Check(const std::string& path, std::string* why);
    // The case of the list above that `path` falls into now.
    static Kind KindOf(const std::string& path);

    HRESULT Open(const std::string& path, std::string* why);
    HRESULT Write(std::span<const char> bytes, std::string* why);
    // Ends the file: closes it (a late write error counts) and, for a new file, puts it at the path.
    HRESULT Commit(std::string* why);
    // Removes a new file that was not committed; closes whatever is open.
    void Abandon();

    Kind GetKind() const { return kind_; }
    int Fd() const { return fd_; }
    // The file being written: the temporary name of a new file, else the path.
    const std::string& WritingPath() const { return temporary_.empty() ? path_ : temporary_; }
    const std::string& Path() const { return path_; }

private:
    HRESULT Fail(const char* what, int err, std::string* why);

    Kind kind_ = Kind::NewFile;
    std::string path_;
    std::string temporary_;  // a new file's temporary name; empty when there is none
    int fd_ = -1;
};

}  // namespace os
