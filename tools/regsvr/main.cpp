// regsvr: registers or unregisters in-process server libraries.
//
//   regsvr [--system] [-u] LIB...
//
// Loads each library by its absolute path (a relative argument is made absolute against the
// current folder first, never searched for), calls its DllRegisterServer (or, with -u,
// DllUnregisterServer), and says what it did. The registry is the one the component runtime
// uses (COMRT_REGISTRY, or the per-user default); with --system the machine-wide layer alone,
// which only root may change. Exit code 0 when every library succeeded, 1 when one failed, 2
// for a usage error.
#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/message.h>
#include <comrt/registry.h>
#include <korax/version.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage(FILE* out) {
    std::fputs(
        "Usage: regsvr [--system] [-u] LIB...\n"
        "\n"
        "Registers the in-process server libraries LIB (calls their DllRegisterServer), or with -u\n"
        "unregisters them (DllUnregisterServer), in the component runtime's registry: the per-user\n"
        "file $COMRT_REGISTRY, else ${XDG_CONFIG_HOME:-$HOME/.config}/comrt/registry, which every\n"
        "program of this user reads over the machine-wide file.\n"
        "\n"
        "  --system           the machine-wide registry instead ($COMRT_SYSTEM_REGISTRY, else the\n"
        "                     system's file), which every user reads; only root may change it\n"
        "  -u, --unregister   unregister instead of register\n"
        "  -h, --help         show this text\n"
        "  --version          the suite's version\n"
        "\n"
        "A library is registered under the path it is named by here: name an installed library by\n"
        "its soname link (libX.so.1), which an upgrade of the package keeps.\n"
        "\n"
        "Exit status: 0 when every library succeeded, 1 when one failed, 2 for a usage error.\n",
        out);
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::vector<char> cwd(4096);
    while (!getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE) return path;  // left relative: LoadLibraryW refuses it and says why
        cwd.resize(cwd.size() * 2);
    }
    std::string base = cwd.data();
    std::string rest = path;
    while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
    return base + (base.back() == '/' ? "" : "/") + rest;
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Registers or unregisters one library; prints one line about it.
bool Process(const std::string& argument, bool unregister) {
    const std::string path = Absolute(argument);
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    HMODULE lib = LoadLibraryW(comrt::Utf8ToUtf16(path).c_str());
    if (!lib) {
        std::fprintf(stderr, "regsvr: %s: cannot load: %s\n", path.c_str(), comrt::LastModuleError().c_str());
        return false;
    }
    auto fn = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, entry));
    if (!fn) {
        std::fprintf(stderr, "regsvr: %s: not a server library: it does not export %s\n", path.c_str(), entry);
        FreeLibrary(lib);
        return false;
    }
    const HRESULT hr = fn();
    FreeLibrary(lib);
    if (FAILED(hr)) {
        std::string text = comrt::MessageText(hr);
        const std::string detail = comrt::registry::LastErrorText();
        if (hr == REGDB_E_WRITEREGDB || hr == REGDB_E_READREGDB || hr == REGDB_E_INVALIDVALUE) {
            if (!detail.empty()) text += (text.empty() ? "" : ": ") + detail;
        }
        std::fprintf(stderr, "regsvr: %s: %s failed with %s%s%s\n", path.c_str(), entry, Hex(hr).c_str(),
                     text.empty() ? "" : ": ", text.c_str());
        return false;
    }
    std::printf("%s %s in %s\n", unregister ? "unregistered" : "registered", path.c_str(),
                comrt::registry::WriteFilePath().c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (korax::VersionRequested(argc, argv)) return korax::PrintVersion("regsvr");
    bool unregister = false;
    bool system = false;
    std::vector<std::string> libraries;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options && (a == "-h" || a == "--help")) {
            Usage(stdout);
            return 0;
        }
        if (options && (a == "-u" || a == "--unregister")) {
            unregister = true;
        } else if (options && a == "--system") {
            system = true;
        } else if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "regsvr: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        } else {
            libraries.push_back(a);
        }
    }
    if (libraries.empty()) {
        std::fputs("regsvr: no library given\n", stderr);
        Usage(stderr);
        return 2;
    }
    if (system) {
        comrt::registry::SetScope(comrt::registry::Scope::kSystem);
        if (comrt::registry::SystemFilePath().empty()) {
            std::fputs("regsvr: --system: there is no machine-wide registry here: COMRT_REGISTRY names a private\n"
                       "registry, and COMRT_SYSTEM_REGISTRY names no machine-wide one beside it\n",
                       stderr);
            return 1;
        }
    }
    // Servers may create objects while they register (a type library, another class).
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool ok = true;
    for (const std::string& lib : libraries) ok = Process(lib, unregister) && ok;
    CoUninitialize();
    return ok ? 0 : 1;
}
