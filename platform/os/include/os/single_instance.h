// SingleInstanceMemory: the named 4-byte shared value by which a program allows one running
// instance per user, such as flashwright's "Flashwright" mapping holding its dialog's handle.
//
// It is POSIX shared memory of 4 bytes, mode 0600. The object name is per user: "/<name>.<uid>"
// (name bytes outside [A-Za-z0-9_-] written as %XX). POSIX shared memory is machine-wide, while
// the Windows object is per session; with the user id in the name every user has an instance of
// their own and nobody can block another user's program by creating its object first.
//
// Creation reports one of:
//  1. Created: no live instance existed; this object created (or took over) the memory and is
//     the instance. The value starts at 0.
//  2. AlreadyExists: another live instance of this user has it; the value is readable (0 until
//     that instance published something).
//  3. AccessDenied: an object of this name exists that is not this user's (opening it fails with
//     EACCES, or it belongs to another user id): the "running in another user context" case.
//  4. Failed: anything else; the program goes on without single-instance protection.
//
// Liveness: the instance holds an exclusive flock on the memory object for as long as it lives;
// the kernel drops it when the process dies. An object found without that lock is stale (its
// creator crashed) and is taken over, so a crash never blocks every later start. The instance
// removes the name when it is destroyed.
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace os {

class SingleInstanceMemory {
public:
    enum class Status { Created, AlreadyExists, AccessDenied, Failed };

    SingleInstanceMemory() = default;
    ~SingleInstanceMemory();  // Close()
    SingleInstanceMemory(const SingleInstanceMemory&) = delete;
    SingleInstanceMemory& operator=(const SingleInstanceMemory&) = delete;

    // Creates or opens the object. Returns S_OK for Created and AlreadyExists, E_ACCESSDENIED
    // for AccessDenied, another failure code for Failed.
    HRESULT Create(std::string_view name, Status* status);

    // The shared 32-bit value; 0 while nothing is mapped.
    uint32_t Read() const;
    // Writes the value; does nothing while nothing is mapped.
    void Write(uint32_t value);

    // Unmaps, closes, and, when this object is the instance, removes the name.
    void Close();

    bool IsMapped() const { return view_ != nullptr; }
    bool IsInstance() const { return instance_; }

    // The shared memory object name used for `name` by the current user.
    static std::string ObjectName(std::string_view name);

private:
    int fd_ = -1;
    void* view_ = nullptr;
    bool instance_ = false;
    std::string objectName_;
};

}  // namespace os
