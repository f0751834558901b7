// vsstool's command line; see vsstool.h and --help.
#include "vsstool.h"

#include <comrt/activation.h>
#include <korax/version.h>

#include <cstring>
#include <map>

namespace {

// Turns the command line into one call. The loop in main sorts the words into options and plain
// arguments, and the first plain argument then picks the command function, whose return value
// becomes the exit code. Options may therefore stand before, between or after the arguments. The
// command functions run between CoInitializeEx and CoUninitialize, while help, version and option
// errors are answered before the runtime is started.
constexpr char kHelp[] =
    "Usage: vsstool COMMAND ARGUMENTS\n"
    "\n"
    "Commands:\n"
    "  ls FILE [PATH]        list the tree (type, size, discarded bytes, flags) below PATH\n"
    "  cat FILE PATH         write the stream PATH to standard output\n"
    "  extract FILE DIR      write every stream to a file below DIR; storages become folders;\n"
    "                        an element that cannot be read whole is named, and the rest is\n"
    "                        still written (exit code 1)\n"
    "  check FILE            validate header, allocation table, chains and directories\n"
    "  info FILE             header fields, block size, table width, free blocks, part files\n"
    "  pack OUT DIR          build a storage file (a package) from the files below DIR;\n"
    "                        subfolders become storages. OUT is written under a temporary\n"
    "                        name beside it and renamed into place when complete\n"
    "  seal FILE             add the manifest (or renew it): the stream manifest.json in the\n"
    "                        root storage lists the path, size and SHA-256 of every other\n"
    "                        stream and storage and the Info values of images.ini; nothing\n"
    "                        else changes. An old signature is removed\n"
    "  sign --key SECRET FILE  seal, and sign the manifest with the secret key: a minisign\n"
    "                        signature in the stream manifest.json.minisig\n"
    "  verify FILE           compare the package with its manifest, naming each element that\n"
    "                        differs, is missing or was added, and check its signature against\n"
    "                        the trusted keys (or --key PUBLIC)\n"
    "  keygen SECRET PUBLIC  make a key pair (minisign's files): SECRET, mode 0600, encrypted\n"
    "                        with a password unless --unencrypted; PUBLIC, the .pub file a lab\n"
    "                        puts into a trusted keys folder\n"
    "\n"
    "Options:\n"
    "  --block-size SIZE     pack: block size 256, 512, 1k, 2k, 4k, 8k (default), 16k, 32k, 64k\n"
    "  --table 16|32         pack: allocation table entry width in bits (default 32)\n"
    "  --force               pack: replace an existing OUT; extract: replace existing files;\n"
    "                        keygen: replace existing key files\n"
    "  --key FILE            sign: the secret key; verify: a public key to check against\n"
    "  --password-file FILE  sign, keygen: the secret key's password is the file's first line\n"
    "                        (otherwise it is asked on the terminal)\n"
    "  --unencrypted         keygen: the secret key without a password (minisign -W)\n"
    "  -h, --help            this text\n"
    "  --version             the suite's version\n"
    "\n"
    "PATH names elements inside the file, separated by '/'. Names that cannot be file names\n"
    "are written as %XX by extract and read back the same way by pack.\n"
    "\n"
    "A stream whose front part was discarded keeps its size and offsets: extract writes the\n"
    "readable part at its offset and leaves the discarded front as a hole in the file (it\n"
    "reads as zeros); cat writes zeros in its place. ls shows how many bytes were discarded.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (check: the file is sound)\n"
    "  1  the operation failed, or check found faults (each is printed with where it is)\n"
    "  2  bad command line\n"
    "  3  the file, or an element named by PATH, does not exist\n"
    "  4  the file is not a VSS storage file\n"
    "  5  verify: the package does not match its manifest (or it cannot be checked)\n"
    "  6  verify: the signature is not valid\n"
    "  7  verify: the signature is by a key that is not trusted\n"
    "  8  verify: the package is not sealed\n"
    "  (verify gives the first of 5 to 8 that holds; 0 when it matches its manifest and is\n"
    "  signed by a trusted key or not signed)\n"
    "\n"
    "Trusted keys are minisign public key files NAME.pub in /etc/flashwright/keys.d and\n"
    "${XDG_CONFIG_HOME:-~/.config}/flashwright/keys.d (FLASHWRIGHT_KEYS_DIRS, folders separated\n"
    "by ':', names others instead); a folder or file that another user may change is not read.\n";

// Returns the exit code for a bad command line, so that a caller can print the message and leave
// in one statement.
int Usage(const char* message) {
    std::fprintf(stderr, "vsstool: %s\nTry 'vsstool --help'.\n", message);
    return vsstool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the loop, which has no case for --version and would refuse it as an unknown
    // option.
    if (korax::VersionRequested(argc, argv)) return korax::PrintVersion("vsstool");
    std::vector<std::string> args;
    bool force = false;
    bool unencrypted = false;
    std::string keyFile, passwordFile;
    // The defaults match the help text: 8k blocks and a 32-bit table. Only pack uses these two
    // values; with other commands the options are parsed and have no effect.
    LONG blockCode = vssFlags_BlockSize8k;
    LONG tableKind = vssFlags_BAT32;
    // Keys are matched exactly, so "4k" is found while "4K" and "4096" are reported as unknown
    // sizes.
    const std::map<std::string, LONG> sizes = {
        {"256", vssFlags_BlockSize256}, {"512", vssFlags_BlockSize512}, {"1k", vssFlags_BlockSize1k},
        {"2k", vssFlags_BlockSize2k},   {"4k", vssFlags_BlockSize4k},   {"8k", vssFlags_BlockSize8k},
        {"16k", vssFlags_BlockSize16k}, {"32k", vssFlags_BlockSize32k}, {"64k", vssFlags_BlockSize64k},
    };
    // A repeated option overwrites the earlier value: "--table 16 --table 32" ends with 32. An
    // option that takes a value moves i on by one more, so its value is not looked at as a word of
    // its own.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            // Words are handled from left to right, so "--help" wins over whatever follows it, but
            // a bad option before it is reported first.
            std::fputs(kHelp, stdout);
            return vsstool::kExitOk;
        } else if (a == "--force") {
            force = true;
        } else if (a == "--unencrypted") {
            unencrypted = true;
        } else if (a == "--key" || a == "--password-file") {
            // The bounds test has to precede ++i. The next word is taken whatever it looks like:
            // in "--key --force" the key file's name is "--force" and force stays false.
            if (i + 1 >= argc) return Usage((a + " needs a value").c_str());
            (a == "--key" ? keyFile : passwordFile) = argv[++i];
        } else if (a == "--block-size" || a == "--table") {
            if (i + 1 >= argc) return Usage((a + " needs a value").c_str());
            const std::string v = argv[++i];
            if (a == "--block-size") {
                auto it = sizes.find(v);
                if (it == sizes.end()) return Usage(("unknown block size '" + v + "'").c_str());
                blockCode = it->second;
            } else if (v == "16" || v == "32") {
                tableKind = v == "16" ? vssFlags_BAT16 : vssFlags_BAT32;
            } else {
                return Usage(("the table width is 16 or 32, not '" + v + "'").c_str());
            }
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            // Reached by a word of two or more characters that starts with '-', so "--" is refused
            // too, while a single "-" counts as an argument. A file named "-x" can be given as
            // "./-x".
            return Usage(("unknown option '" + a + "'").c_str());
        } else {
            args.push_back(a);
        }
    }
    // Protects args[0] below and the subtraction in need, which would wrap around for an empty
    // list.
    if (args.empty()) return Usage("no command given");
    const std::string& command = args[0];
    // Counts the arguments after the command. For "ls FILE PATH" args.size() is 3, so the count is
    // 2 and need(1, 2) holds.
    auto need = [&](size_t min, size_t max) { return args.size() - 1 >= min && args.size() - 1 <= max; };

    // On failure this returns directly, because only a successful CoInitializeEx may be paired
    // with CoUninitialize. From here on every path must reach the end of main instead of returning
    // early.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return vsstool::Fail("starting the component runtime", E_FAIL);
    int rc = vsstool::kExitUsage;
    if (command == "ls" && need(1, 2)) {
        // PATH is optional for ls; when it is missing, an empty string is passed in its place.
        rc = vsstool::CommandList(args[1], args.size() > 2 ? args[2] : "");
    } else if (command == "cat" && need(2, 2)) {
        rc = vsstool::CommandCat(args[1], args[2]);
    } else if (command == "extract" && need(2, 2)) {
        rc = vsstool::CommandExtract(args[1], args[2], force);
    } else if (command == "pack" && need(2, 2)) {
        // The creation mode, the block size and the table width travel in one flags value.
        // "--block-size 4k --table 16", for example, gives CreateStorage, BlockSize4k and BAT16
        // combined.
        rc = vsstool::CommandPack(args[1], args[2], vssFlags_CreateStorage | blockCode | tableKind, force);
    } else if (command == "check" && need(1, 1)) {
        rc = vsstool::CommandCheck(args[1]);
    } else if (command == "info" && need(1, 1)) {
        rc = vsstool::CommandInfo(args[1]);
    } else if (command == "seal" && need(1, 1)) {
        rc = vsstool::CommandSeal(args[1]);
    } else if (command == "sign" && need(1, 1)) {
        // A missing --key is not caught here: keyFile is then empty and CommandSign receives it
        // that way.
        rc = vsstool::CommandSign(args[1], keyFile, passwordFile);
    } else if (command == "verify" && need(1, 1)) {
        rc = vsstool::CommandVerify(args[1], keyFile);
    } else if (command == "keygen" && need(2, 2)) {
        rc = vsstool::CommandKeygen(args[1], args[2], passwordFile, unencrypted, force);
    } else {
        // A known command with a wrong argument count also ends here, since each condition above
        // tests name and count together: "cat FILE" without PATH is an example. It sets rc rather
        // than returning, so that the runtime is still shut down.
        rc = Usage(("'" + command + "' is not a command, or has the wrong number of arguments").c_str());
    }
    // The command functions have returned by now, so interface pointers they kept in local
    // variables are already released. An object released after this call would outlive the runtime
    // it belongs to.
    CoUninitialize();
    return rc;
}
