// vsstool seal, sign, verify and keygen as a maker and a lab run them: what verify says and its
// exit codes, a byte flipped in the package file on disk, signatures that Debian's minisign
// accepts and keys it made, the secret key file's mode and password, and what seal refuses to
// overwrite.
#include "minisign_secret_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Runs the built vsstool through the shell and compares exit codes and printed text. SetUp gives
// each test a temporary folder with its own trusted keys folder, an input tree and a package
// packed from it; environment variables point the tool there. Run puts the program in front of the
// arguments, and Shell runs the line and returns a ToolRun with standard output and standard error
// merged. Within a test the steps build on each other, because seal and sign change the same
// package.
struct ToolRun {
    int code;
    std::string out;
};

class Seal : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs a writable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "vsstool-seal.XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        // The tool runs as a child process and inherits the environment, so both variables must be
        // set before the first Run.
        setenv("COMRT_REGISTRY", (dir_ / "registry").c_str(), 1);
        fs::create_directory(dir_ / "keys");
        // The tool does not read a key folder that another user may change. With a umask of 002
        // the new folder would be group-writable, so the mode is set explicitly.
        chmod((dir_ / "keys").c_str(), 0755);
        setenv("FLASHWRIGHT_KEYS_DIRS", (dir_ / "keys").c_str(), 1);
        // The tree gives four elements: images.ini, BOOT, BOOT/app.bin and raw.bin. The test that
        // expects "matches (4 elements)" depends on this count.
        Write(dir_ / "in" / "images.ini", "[Info]\nSystemType=Korax3300\nVersion=1.0\n[A.B]\nVersion=1.0\nFile=BOOT/app.bin\n");
        Write(dir_ / "in" / "BOOT" / "app.bin", "MARKER-IN-THE-IMAGE-0123456789");
        // At the default block size of 8k, 20000 bytes need three blocks, so the package also
        // holds a stream longer than one block.
        Write(dir_ / "in" / "raw.bin", std::string(20000, 'r'));
        // A fatal failure in SetUp keeps the test body from running on a package that was not
        // made.
        ASSERT_EQ(Run("pack " + P("pkg.sesw") + " " + P("in")).code, 0);
    }
    void TearDown() override {
        unsetenv("FLASHWRIGHT_KEYS_DIRS");
        fs::remove_all(dir_);
    }

    // Quotes the path for the shell; this holds as long as the temporary folder's path contains no
    // single quote.
    std::string P(const std::string& name) const { return "'" + (dir_ / name).string() + "'"; }

    ToolRun Shell(const std::string& command) {
        // The file "out" is overwritten by each call, so a ToolRun carries its own copy of the
        // text.
        const int status = std::system((command + " > '" + (dir_ / "out").string() + "' 2>&1").c_str());
        // A tool killed by a signal gives -1, which matches none of the expected exit codes.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(dir_ / "out")};
    }
    ToolRun Run(const std::string& args) { return Shell(std::string(VSSTOOL) + " " + args); }

    static void Write(const fs::path& path, const std::string& data) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary that is closed at the end of this statement, so the data is in
        // the file before the next command reads it.
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Changes the fourth byte of the first match and keeps the file's length. XOR with 0x20
    // switches the case of an ASCII letter: "MARKER" becomes "MARkER" and "timestamp:" becomes
    // "timEstamp:".
    static void FlipByteAt(const fs::path& file, const std::string& marker) {
        std::string bytes = Read(file);
        const size_t at = bytes.find(marker);
        // Ends only this helper when the marker is missing; the calling test goes on with the
        // failure recorded.
        ASSERT_NE(at, std::string::npos);
        bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ 0x20);
        Write(file, bytes);
    }

    fs::path dir_;
};

// verify's exit code tells each state apart; its output names what it found.
TEST_F(Seal, VerifySaysWhetherThePackageIsSealedUnchangedAndSignedByATrustedKey) {
    ASSERT_EQ(Run("keygen --unencrypted " + P("maker.key") + " " + P("keys/maker.pub")).code, 0);
    // This public key stays outside the trusted folder, which makes its signature one by an
    // unknown key.
    ASSERT_EQ(Run("keygen --unencrypted " + P("other.key") + " " + P("other.pub")).code, 0);
    // The cases share one package and must run in this order, each starting from the state the
    // previous one left.
    struct Case {
        const char* what;
        std::string prepare;  // vsstool arguments, run before verify
        std::string verify;   // arguments of verify before the package
        int code;
        std::vector<std::string> says;
    } cases[] = {
        {"not sealed", "", "", 8, {"manifest: none", "signature: none"}},
        {"sealed", "seal " + P("pkg.sesw"), "", 0, {"manifest: matches (4 elements)", "signature: none"}},
        {"signed by a trusted key", "sign --key " + P("maker.key") + " " + P("pkg.sesw"), "", 0,
         {"manifest: matches", "signature: valid, key ", "keys/maker.pub", "trusted comment: timestamp:"}},
        {"signed by another key", "sign --key " + P("other.key") + " " + P("pkg.sesw"), "", 7,
         {"signature: unknown key "}},
        {"checked against that key alone", "", "--key " + P("other.pub") + " ", 0, {"signature: valid, key "}},
        {"sealed again: the old signature goes", "seal " + P("pkg.sesw"), "", 0, {"signature: none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty prepare leaves the package alone. The case "checked against that key alone"
        // thus verifies the very signature that gave 7 before, and gets 0 because --key names its
        // key.
        if (!c.prepare.empty()) {
            const ToolRun prepared = Run(c.prepare);
            ASSERT_EQ(prepared.code, 0) << prepared.out;
        }
        const ToolRun r = Run("verify " + c.verify + P("pkg.sesw"));
        EXPECT_EQ(r.code, c.code) << r.out;
        for (const std::string& s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    }
    // The package itself is as pack made it, apart from the two streams.
    EXPECT_EQ(Run("check " + P("pkg.sesw")).code, 0);
    // The output includes standard error, so the exact comparison also shows that cat printed no
    // message.
    EXPECT_EQ(Run("cat " + P("pkg.sesw") + " BOOT/app.bin").out, "MARKER-IN-THE-IMAGE-0123456789");
    EXPECT_EQ(Run("cat " + P("pkg.sesw") + " images.ini").out, Read(dir_ / "in" / "images.ini"));
}

TEST_F(Seal, AByteFlippedOnDiskAndABrokenSignatureAreNamed) {
    ASSERT_EQ(Run("keygen --unencrypted " + P("maker.key") + " " + P("keys/maker.pub")).code, 0);
    ASSERT_EQ(Run("sign --key " + P("maker.key") + " " + P("pkg.sesw")).code, 0);
    const fs::path file = dir_ / "pkg.sesw";
    // Keeps the intact signed package, so that the second half starts without the first flipped
    // byte.
    const std::string good = Read(file);

    FlipByteAt(file, "MARKER-IN-THE-IMAGE");
    ToolRun r = Run("verify " + P("pkg.sesw"));
    // The signature is still good, since the manifest itself was not touched; the changed element
    // alone decides the code.
    EXPECT_EQ(r.code, 5) << r.out;
    EXPECT_NE(r.out.find("  BOOT/app.bin: differs: its bytes changed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  BOOT:"), std::string::npos) << "the storage is named only by what is below it\n" << r.out;

    // A changed trusted comment (the signature stream's bytes in the file) breaks its signature.
    Write(file, good);
    // The marker occurs in the trusted comment, so manifest and images stay unchanged and the
    // result is 6 rather than 5.
    FlipByteAt(file, "timestamp:");
    r = Run("verify " + P("pkg.sesw"));
    EXPECT_EQ(r.code, 6) << r.out;
    EXPECT_NE(r.out.find("signature: not valid: its trusted comment was changed"), std::string::npos) << r.out;
}

// What sign writes, Debian's minisign verifies; a key minisign made, vsstool signs with.
TEST_F(Seal, MinisignAcceptsTheSignatureAndItsKeysSign) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed (scripts/setup.sh installs it)";
    ASSERT_EQ(Run("keygen --unencrypted " + P("maker.key") + " " + P("maker.pub")).code, 0);
    ASSERT_EQ(Run("sign --key " + P("maker.key") + " " + P("pkg.sesw")).code, 0);
    // Extracting puts manifest.json and manifest.json.minisig side by side, which is where
    // minisign looks for a signature when only -m is given.
    ASSERT_EQ(Run("extract " + P("pkg.sesw") + " " + P("out.d")).code, 0);
    ToolRun r = Shell("minisign -V -p " + P("maker.pub") + " -m " + P("out.d/manifest.json"));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Signature and comment signature verified"), std::string::npos) << r.out;
    // One byte of the manifest changed and minisign refuses it too.
    FlipByteAt(dir_ / "out.d" / "manifest.json", "\"format\"");
    EXPECT_NE(Shell("minisign -V -p " + P("maker.pub") + " -m " + P("out.d/manifest.json")).code, 0);

    // -W makes a key without a password, so that minisign does not stop to ask for one.
    r = Shell("minisign -G -W -p " + P("ms.pub") + " -s " + P("ms.key"));
    ASSERT_EQ(r.code, 0) << r.out;
    // The package still carries the signature of the first key; signing again has to replace it.
    r = Run("sign --key " + P("ms.key") + " " + P("pkg.sesw"));
    ASSERT_EQ(r.code, 0) << r.out;
    r = Run("verify --key " + P("ms.pub") + " " + P("pkg.sesw"));
    EXPECT_EQ(r.code, 0) << r.out;
}

TEST_F(Seal, TheSecretKeyIsPrivateNeverShownAndItsPasswordIsAsked) {
    // With a umask of 022 a file created with 0666 becomes 0644, the mode expected for the public
    // key below. The old mask is restored at once because it belongs to the whole test process.
    const mode_t mask = umask(022);
    ToolRun r = Run("keygen --unencrypted " + P("maker.key") + " " + P("maker.pub"));
    umask(mask);
    ASSERT_EQ(r.code, 0) << r.out;
    struct stat st;
    ASSERT_EQ(stat((dir_ / "maker.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ / "maker.pub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string secret = Read(dir_ / "maker.key");
    // Skips the comment line and takes 40 characters of the key line, which must not appear in
    // what keygen prints.
    const std::string secretLine = secret.substr(secret.find('\n') + 1, 40);
    EXPECT_EQ(r.out.find(secretLine), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("key id "), std::string::npos) << r.out;

    // The same names without --force: keygen has to refuse, and the secret key file must keep its
    // bytes.
    r = Run("keygen --unencrypted " + P("maker.key") + " " + P("maker.pub"));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("exists (use --force"), std::string::npos) << r.out;
    EXPECT_EQ(Read(dir_ / "maker.key"), secret);

    chmod((dir_ / "maker.key").c_str(), 0644);
    r = Run("sign --key " + P("maker.key") + " " + P("pkg.sesw"));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("other users may read it (mode 0644); make it private with chmod 600"), std::string::npos) << r.out;
    // Code 8 shows that no manifest was written, so the key was refused before the package was
    // changed.
    EXPECT_EQ(Run("verify " + P("pkg.sesw")).code, 8) << "a refused sign leaves the package as it was";

    // An encrypted key (written here with scrypt's small cost) and its password file.
    using namespace flashwright::minisign;
    // The key is generated in the test process itself, which needs its own libsodium start apart
    // from the tool's.
    ASSERT_TRUE(StartSodium());
    SecretKey key;
    ASSERT_EQ(SecretKey::Generate(&key), S_OK);
    const std::string password = "s3cret";
    Write(dir_ / "enc.key", SecretKeyFileText(key, &password, KdfLimits::Interactive()));
    // A file made by Write gets its mode from the umask, commonly 0644, which sign refuses as
    // shown above.
    chmod((dir_ / "enc.key").c_str(), 0600);
    Write(dir_ / "enc.pub", PublicKeyFileText(key.Public()));
    // The password is the file's first line, so the newline must not count as part of it.
    Write(dir_ / "right", "s3cret\n");
    Write(dir_ / "wrong", "s3cre\n");
    r = Run("sign --key " + P("enc.key") + " --password-file " + P("wrong") + " " + P("pkg.sesw"));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("the password is wrong"), std::string::npos) << r.out;
    r = Run("sign --key " + P("enc.key") + " --password-file " + P("right") + " " + P("pkg.sesw"));
    EXPECT_EQ(r.code, 0) << r.out;
    // enc.pub is outside the trusted keys folder, so it has to be named with --key.
    EXPECT_EQ(Run("verify --key " + P("enc.pub") + " " + P("pkg.sesw")).code, 0);
    // Without a password file and without a terminal to ask on (a session of its own has none):
    // it says how to give one.
    r = Shell("setsid -w " + std::string(VSSTOOL) + " sign --key " + P("enc.key") + " " + P("pkg.sesw") + " < /dev/null");
    // With neither a terminal nor a password file, sign must fail with advice instead of waiting
    // for input.
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("give --password-file FILE"), std::string::npos) << r.out;
}

// Seal overwrites only what seal wrote: a stream of that name that is something else stays.
TEST_F(Seal, AStreamOfTheManifestsNameThatIsNoManifestIsLeftAlone) {
    Write(dir_ / "in" / "manifest.json", "an image of that name");
    // SetUp has already made pkg.sesw, so packing again needs --force.
    ASSERT_EQ(Run("pack --force " + P("pkg.sesw") + " " + P("in")).code, 0);
    ToolRun r = Run("seal " + P("pkg.sesw"));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("is not a manifest written by vsstool"), std::string::npos) << r.out;
    // The refusal comes before anything is written, so the stream still holds its original bytes.
    EXPECT_EQ(Run("cat " + P("pkg.sesw") + " manifest.json").out, "an image of that name");
}

}  // namespace
