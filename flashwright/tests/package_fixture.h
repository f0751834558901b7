// The fixture of the package and program tests: a private folder and registry with the storage
// library registered from the build tree, packages built from folders by `vsstool pack`, and
// running a program as a child with its exit code and standard error.
#pragma once

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/message.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace flashwright::test {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteText(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct RunResult {
    int exitCode = -1;
    std::string errors;  // standard error (and standard output, when kept)
};

// Runs program with args in cwd (empty: this process's), with the environment of this process
// changed by `set` (an empty value removes the variable). Standard output is dropped, or with
// keepOutput read into `errors` together with standard error; `input`, when given, is what the
// program reads on its standard input.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cwd = {}, const std::map<std::string, std::string>& set = {},
                            const std::string* input = nullptr, bool keepOutput = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!set.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : set)
        if (!value.empty()) env.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2], inputFds[2] = {-1, -1};
    if (pipe(pipeFds) != 0 || (input && pipe(inputFds) != 0)) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    if (keepOutput)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (input) {
        posix_spawn_file_actions_adddup2(&actions, inputFds[0], 0);
        posix_spawn_file_actions_addclose(&actions, inputFds[1]);
    }
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (input) {  // small texts: the pipe takes them whole before the program reads
        close(inputFds[0]);
        if (spawned == 0) (void)!write(inputFds[1], input->data(), input->size());
        close(inputFds[1]);
    }
    RunResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.errors.append(buffer, n);
    close(pipeFds[0]);
    if (spawned != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fwpkg.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        setenv("COMRT_REGISTRY", (dir_ / "registry").c_str(), 1);
        // The history and the driver's log stay in the test's folder.
        setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The storage library's own entry point, as regsvr calls it.
        HMODULE server = LoadLibraryW(comrt::Utf8ToUtf16(VSSSTORE_LIBRARY).c_str());
        ASSERT_NE(server, nullptr);
        auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(server, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        fs::remove_all(dir_);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // A package built by vsstool from files (path inside the package -> bytes); subfolders
    // become storages.
    std::string Pack(const std::string& name, const std::map<std::string, std::string>& files) {
        const fs::path folder = dir_ / (name + ".d");
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& [path, bytes] : files) WriteText(folder / path, bytes);
        const RunResult r = RunProgram(VSSTOOL, {"pack", "--force", Path(name), folder.string()});
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        return Path(name);
    }

    fs::path dir_;
};

}  // namespace flashwright::test
