// A second local user for tests of what another user can and cannot do to our files, sockets
// and folders. Making one needs root: the user is created with useradd under a name of its own
// for the life of the object and removed with userdel. Without root (or useradd) Available() is
// false and Why() says so, for GTEST_SKIP.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korax_test {

class OtherUser {
public:
    OtherUser() {
        if (geteuid() != 0) {
            why_ = "making a second user needs root";
            return;
        }
        static std::atomic<int> counter{0};
        name_ = "kxtest" + std::to_string(getpid()) + "u" + std::to_string(counter++);
        // useradd waits for the password files' lock itself; tests running side by side may
        // still make it give up, so it is asked again for a while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = -1;
        for (;;) {
            status = Run({"useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                          "--user-group", name_});
            if (status == 0 || status == 127 || status == 9 || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (status != 0) {
            why_ = status == 127 ? "useradd is not installed" : "useradd failed with status " + std::to_string(status);
            return;
        }
        created_ = true;
        struct passwd pw;
        struct passwd* result = nullptr;
        char buf[4096];
        if (getpwnam_r(name_.c_str(), &pw, buf, sizeof buf, &result) != 0 || !result) {
            why_ = "the new user " + name_ + " cannot be looked up";
            return;
        }
        uid_ = result->pw_uid;
        gid_ = result->pw_gid;
    }
    ~OtherUser() {
        if (!created_) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (Run({"userdel", name_}) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    bool Available() const { return why_.empty(); }
    const std::string& Why() const { return why_; }
    const std::string& Name() const { return name_; }
    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }

    // Runs body in a child process that has become this user; its result is the exit code
    // (-1 when the child could not become the user or died).
    int RunAs(const std::function<int()>& body) const {
        const pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(125);
            _exit(body());
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
        return WEXITSTATUS(status);
    }

private:
    // Runs a tool from /usr/sbin or the PATH; its exit status, 127 when it is not there.
    static int Run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string sbin = "/usr/sbin/" + args[0];
        pid_t pid = -1;
        if (access(sbin.c_str(), X_OK) == 0) {
            if (posix_spawn(&pid, sbin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 127;
        } else if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            return 127;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return 127;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
    }

    std::string name_;
    std::string why_;
    bool created_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace korax_test
