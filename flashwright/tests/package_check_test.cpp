// The package check: a sealed package that was changed is refused, naming what changed, by the
// check itself, the export and the dialog's load (and vsstool verify says the same); signatures
// are valid, by an unknown key or invalid, and a required signature refuses the rest; trusted
// keys follow the registry's trust rule; unsigned packages go on as before. Packages are built
// and sealed by vsstool, and changed the way a package on a shared drive is: unpacked, edited,
// packed again with the old manifest inside.
#include "batch_mode.h"
#include "dialog_settings.h"
#include "engine_fixture.h"
#include "image_export.h"
#include "minisign_secret_key.h"
#include "package_check.h"
#include "upgrade_history.h"

#include "patience.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace flashwright::test {
namespace {

using json = nlohmann::ordered_json;

const std::string kHex = ":0400000001020304F2\r\n:0400040005060708DE\r\n:00000001FF\r\n";
const std::string kIni = "[Info]\nSystemType=Castrel\nVersion=2.1\nSorvaneVersion=4.0.1\n[CPU.Main]\nVersion=2.0\nFile=fw.hex\n";

class PackageCheckTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        trusted_ = dir_ / "trusted";
        fs::create_directories(trusted_);
        fs::permissions(trusted_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        setenv("FLASHWRIGHT_KEYS_DIRS", trusted_.c_str(), 1);
        trustedKey_ = KeyPair("maker", trusted_);
        otherKey_ = KeyPair("other", dir_);
    }
    void TearDown() override {
        unsetenv("FLASHWRIGHT_KEYS_DIRS");
        EngineTest::TearDown();
    }

    RunResult Vsstool(const std::vector<std::string>& args) {
        return RunProgram(VSSTOOL, args, {}, {{"FLASHWRIGHT_KEYS_DIRS", trusted_.string()}}, nullptr, true);
    }

    // A key pair made by vsstool; the public half in `publicFolder`. Returns the secret key file.
    std::string KeyPair(const std::string& name, const fs::path& publicFolder) {
        const std::string secret = Path(name + ".key");
        const RunResult r = Vsstool({"keygen", "--unencrypted", secret, (publicFolder / (name + ".pub")).string()});
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        return secret;
    }

    // The files of the test package: an image, a raw stream and one in a storage.
    static std::map<std::string, std::string> Files() {
        return {{"images.ini", kIni}, {"fw.hex", kHex}, {"raw.bin", std::string(3000, 'r')}, {"BOOT/boot.bin", "boot"}};
    }

    // A package packed from `files` and sealed (and signed with `key` when given).
    std::string Sealed(const std::string& name, const std::string& key = {},
                       std::map<std::string, std::string> files = Files()) {
        const std::string package = Pack(name, files);
        const RunResult r = key.empty() ? Vsstool({"seal", package}) : Vsstool({"sign", "--key", key, package});
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        return package;
    }

    // The package unpacked, changed by `change` and packed again under a new name: its old
    // manifest (and signature) go along as they are.
    std::string Changed(const std::string& package, const std::function<void(const fs::path&)>& change) {
        const fs::path folder = dir_ / ("changed" + std::to_string(++changes_));
        RunResult r = Vsstool({"extract", package, folder.string()});
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        change(folder);
        const std::string out = Path("changed" + std::to_string(changes_) + ".sesw");
        r = Vsstool({"pack", out, folder.string()});
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        return out;
    }

    PackageCheckResult Check(const std::string& package, bool requireSignature = false) {
        CFirmwarePackage p;
        EXPECT_EQ(p.Open(package), S_OK);
        return CheckPackage(p.Root(), {requireSignature, std::nullopt});
    }

    static void FlipByte(const fs::path& file, size_t at) {
        std::string bytes = ReadText(file);
        ASSERT_LT(at, bytes.size()) << file;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        WriteText(file, bytes);
    }

    fs::path trusted_;
    std::string trustedKey_, otherKey_;
    int changes_ = 0;
};

std::set<std::string> Elements(const PackageCheckResult& r) {
    std::set<std::string> names;
    for (const ManifestDifference& d : r.differences) names.insert(d.element);
    return names;
}

TEST_F(PackageCheckTest, ASealedPackageMatchesItsManifestAndUpgradesAsBefore) {
    net->AddMainframe(Mainframe("10.0.0.5", "CAS-1", {{{"CPU", "Main", "1.0"}}}));
    const std::string package = Sealed("sealed.sesw");
    const PackageCheckResult r = Check(package);
    EXPECT_EQ(r.manifest, ManifestStatus::Matches);
    EXPECT_EQ(r.sealedElements, 5u);  // images.ini, fw.hex, raw.bin, BOOT, BOOT/boot.bin
    EXPECT_EQ(r.signature, SignatureStatus::None);
    EXPECT_FALSE(r.refused) << r.RefusalText();

    // An images.ini in a Windows code page (no UTF-8) seals and matches as well.
    std::map<std::string, std::string> latin1 = Files();
    latin1["images.ini"] = "[Info]\nSystemType=Castrel\nVersion=2.1 \xE9t\xE9\n[CPU.Main]\nVersion=2.0\nFile=fw.hex\n";
    EXPECT_EQ(Check(Sealed("latin1.sesw", {}, latin1)).manifest, ManifestStatus::Matches);

    ASSERT_TRUE(LoadAndLogOn(package, "10.0.0.5 ( CAS-1 )"));
    EXPECT_EQ(ui.StatusText(), "Package: Sealed (it matches its manifest), not signed");
    ASSERT_TRUE(RunUpgrade());
    EXPECT_FALSE(engine->UpgradeFailed());
    EXPECT_EQ(net->Loads().size(), 1u);
}

// Each change is named (the elements exactly), and the export and the dialog's load refuse the
// package with that name in their message.
TEST_F(PackageCheckTest, AChangedSealedPackageIsRefusedNamingWhatChanged) {
    const std::string sealed = Sealed("base.sesw");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::set<std::string> elements;
    } cases[] = {
        {"a flipped byte in the image", [](const fs::path& f) { FlipByte(f / "fw.hex", 5); }, {"fw.hex"}},
        {"a flipped byte in a stream inside a storage", [](const fs::path& f) { FlipByte(f / "BOOT" / "boot.bin", 0); },
         {"BOOT/boot.bin"}},
        {"a flipped byte in images.ini outside Info", [](const fs::path& f) { FlipByte(f / "images.ini", kIni.size() - 3); },
         {"images.ini"}},
        {"a changed Info value",
         [](const fs::path& f) { WriteText(f / "images.ini", "[Info]\nSystemType=Castrel\nVersion=2.2\nSorvaneVersion=4.0.1\n"
                                                          "[CPU.Main]\nVersion=2.0\nFile=fw.hex\n"); },
         {"images.ini", "Info/Version"}},
        {"a stream made longer", [](const fs::path& f) { WriteText(f / "raw.bin", std::string(3001, 'r')); }, {"raw.bin"}},
        {"an added stream", [](const fs::path& f) { WriteText(f / "extra.hex", kHex); }, {"extra.hex"}},
        {"an added storage", [](const fs::path& f) { WriteText(f / "NEW" / "x.bin", "x"); }, {"NEW", "NEW/x.bin"}},
        {"a removed stream", [](const fs::path& f) { fs::remove(f / "raw.bin"); }, {"raw.bin"}},
        {"a removed storage", [](const fs::path& f) { fs::remove_all(f / "BOOT"); }, {"BOOT", "BOOT/boot.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string package = Changed(sealed, c.change);
        const PackageCheckResult r = Check(package);
        EXPECT_EQ(r.manifest, ManifestStatus::Differs);
        EXPECT_EQ(Elements(r), c.elements);
        ASSERT_TRUE(r.refused);

        const RunResult verify = Vsstool({"verify", package});
        EXPECT_EQ(verify.exitCode, 5) << verify.errors;
        for (const std::string& e : c.elements) EXPECT_NE(verify.errors.find("  " + e + ": "), std::string::npos) << verify.errors;

        const ExportResult exported = ExportImage(package, "CPU.Main", ExportMode::LoadData);
        EXPECT_EQ(exported.hr, FW_E_PACKAGE_REFUSED);
        EXPECT_EQ(exported.message, "The package does not match its manifest: it was changed after it was sealed.");
        for (const std::string& e : c.elements) EXPECT_NE(exported.detail.find(e + ": "), std::string::npos) << exported.detail;
        EXPECT_FALSE(fs::exists(ExportOutputPath(package, "CPU.Main")));

        CScriptedUi dialog;
        CUpgradeEngine engine(dialog, {});
        EXPECT_FALSE(engine.LoadPackage(package));
        ASSERT_EQ(dialog.messages.size(), 1u);
        EXPECT_EQ(dialog.messages[0].icon, MessageIcon::Error);
        EXPECT_EQ(dialog.messages[0].text, r.RefusalText());
        EXPECT_EQ(dialog.EndResult(), kDialogCancel);
        EXPECT_TRUE(dialog.warnings.empty());  // nothing after the refusal: no driver, no warning
    }
}

TEST_F(PackageCheckTest, SignaturesAreValidUnknownOrInvalidAndARequiredOneRefusesTheRest) {
    using S = SignatureStatus;
    const std::string byMaker = Sealed("maker.sesw", trustedKey_);
    const std::string byOther = Sealed("other.sesw", otherKey_);
    const std::string sealedOnly = Sealed("sealed.sesw");
    const std::string plain = Pack("plain.sesw", Files());
    auto editSignature = [&](const std::function<void(std::string&)>& edit) {
        return Changed(byMaker, [&](const fs::path& f) {
            std::string text = ReadText(f / "manifest.json.minisig");
            edit(text);
            WriteText(f / "manifest.json.minisig", text);
        });
    };
    // The signature line's last base64 digits are signature bytes: the key id stays.
    const std::string corrupted = editSignature([](std::string& t) {
        const size_t end = t.find('\n', t.find('\n') + 1);
        t[end - 3] = t[end - 3] == 'A' ? 'B' : 'A';
    });
    const std::string comment = editSignature([](std::string& t) { t.replace(t.find("timestamp:"), 10, "Timestamp:"); });
    const std::string garbage = editSignature([](std::string& t) { t = "not a signature\n"; });
    // Changed, then sealed again by someone without the key: its manifest matches, the maker's
    // signature does not sign it.
    const std::string resealed = [&] {
        const std::string changed = Changed(byMaker, [](const fs::path& f) { FlipByte(f / "fw.hex", 5); });
        std::string signature;
        const std::string out = Changed(changed, [&](const fs::path& f) { signature = ReadText(f / "manifest.json.minisig"); });
        EXPECT_EQ(Vsstool({"seal", out}).exitCode, 0);
        return Changed(out, [&](const fs::path& f) { WriteText(f / "manifest.json.minisig", signature); });
    }();
    const std::string noManifest = Changed(byMaker, [](const fs::path& f) { fs::remove(f / "manifest.json"); });

    struct Case {
        const char* what;
        std::string package;
        S signature;
        bool refused, refusedWhenRequired;
        const char* reason;  // part of the refusal's text
    } cases[] = {
        {"signed by a trusted key", byMaker, S::Valid, false, false, ""},
        {"signed by a key that is not trusted", byOther, S::UnknownKey, false, true, "which is not a trusted key"},
        {"a corrupted signature", corrupted, S::Invalid, true, true, "does not sign this manifest"},
        {"a changed trusted comment", comment, S::Invalid, true, true, "trusted comment was changed"},
        {"a damaged signature stream", garbage, S::Invalid, true, true, "signature stream is damaged"},
        {"sealed again after a change", resealed, S::Invalid, true, true, "does not sign this manifest"},
        {"a signature without its manifest", noManifest, S::Invalid, true, true, "no manifest for it to sign"},
        {"sealed, not signed", sealedOnly, S::None, false, true, "not signed"},
        {"neither sealed nor signed", plain, S::None, false, true, "not signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageCheckResult r = Check(c.package);
        EXPECT_EQ(r.signature, c.signature) << r.Summary();
        EXPECT_EQ(r.refused, c.refused) << r.RefusalText();
        const PackageCheckResult required = Check(c.package, true);
        EXPECT_EQ(required.refused, c.refusedWhenRequired) << required.RefusalText();
        if (c.refusedWhenRequired) {
            EXPECT_NE(required.RefusalText().find(c.reason), std::string::npos) << required.RefusalText();
        }
        // The key id is known from any signature that can be read.
        EXPECT_EQ(r.keyId.size(), c.signature == S::None || c.package == garbage ? 0u : 16u);
    }
    const PackageCheckResult valid = Check(byMaker);
    EXPECT_EQ(valid.keyFile, (trusted_ / "maker.pub").string());
    EXPECT_EQ(valid.SignatureName(), std::string("valid"));
    EXPECT_NE(valid.trustedComment.find("file:manifest.json"), std::string::npos);
    EXPECT_EQ(Check(byOther).SignatureName(), std::string("unknown key"));
    EXPECT_EQ(Check(corrupted).SignatureName(), std::string("invalid"));
    EXPECT_EQ(Check(plain).SignatureName(), std::string("none"));
}

// The dialog's setting reaches the engine as requireSignature; the status line shows who signed.
TEST_F(PackageCheckTest, TheDialogShowsTheSignatureAndARequiredOneRefusesUnsignedPackages) {
    net->AddMainframe(Mainframe("10.0.0.5", "CAS-1", {{{"CPU", "Main", "1.0"}}}));
    const std::string byMaker = Sealed("maker.sesw", trustedKey_);
    ASSERT_TRUE(LoadAndLogOn(byMaker, "10.0.0.5 ( CAS-1 )", {.requireSignature = true}));
    const std::string keyId = engine->PackageCheck().keyId;
    EXPECT_EQ(ui.StatusText(), "Package: Signed by key " + keyId + " (trusted: " + (trusted_ / "maker.pub").string() + ")");
    ASSERT_TRUE(RunUpgrade());
    EXPECT_EQ(net->Loads().size(), 1u);

    for (const std::string& package : {Pack("plain.sesw", Files()), Sealed("other.sesw", otherKey_)}) {
        CScriptedUi dialog;
        CUpgradeEngine e(dialog, {.requireSignature = true});
        EXPECT_FALSE(e.LoadPackage(package)) << package;
        EXPECT_TRUE(e.PackageCheck().refused);
        ASSERT_EQ(dialog.messages.size(), 1u);
        EXPECT_EQ(dialog.messages[0].text, e.PackageCheck().RefusalText());
        EXPECT_EQ(dialog.EndResult(), kDialogCancel);
    }
    // Without the setting an unsigned package loads as it always did, with nothing on the
    // status line.
    CScriptedUi dialog;
    CUpgradeEngine e(dialog, {});
    EXPECT_TRUE(e.LoadPackage(Pack("plain2.sesw", Files())));
    EXPECT_TRUE(dialog.messages.empty());
    EXPECT_EQ(dialog.StatusText(), "");
}

// The program's export as a script runs it: a refusal says why on standard error and ends with
// exit code 1; the setting RequireSignature holds for exports too.
TEST_F(PackageCheckTest, TheExportRefusesAsTheDialogDoes) {
    const std::string sealed = Sealed("base.sesw");
    const std::string changed = Changed(sealed, [](const fs::path& f) { FlipByte(f / "fw.hex", 5); });
    const std::string signedOne = Sealed("maker.sesw", trustedKey_);
    const std::string plain = Pack("plain.sesw", Files());
    auto exportOf = [&](const std::string& package) {
        return RunProgram(FLASHWRIGHT_PROGRAM, {package, "-exportbinary=CPU.Main"}, {},
                          {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"FLASHWRIGHT_INSTANCE", "fwcheck." + std::to_string(getpid())}});
    };
    struct Case {
        const char* what;
        std::string package;
        bool requireSignature;
        int exitCode;
        std::vector<std::string> texts;
    } cases[] = {
        {"a changed package", changed, false, 1, {"does not match its manifest", "fw.hex: differs"}},
        {"an unsigned package", plain, false, 0, {}},
        {"an unsigned package, signatures required", plain, true, 1, {"is not signed"}},
        {"a signed package, signatures required", signedOne, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(comrt::registry::SetValue(kProgramSettingsKey, "RequireSignature", c.requireSignature ? "1" : "0"), S_OK);
        const RunResult r = exportOf(c.package);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.errors;
        for (const std::string& t : c.texts) EXPECT_NE(r.errors.find(t), std::string::npos) << r.errors;
        EXPECT_EQ(fs::exists(ExportOutputPath(c.package, "CPU.Main")), c.exitCode == 0);
        fs::remove(ExportOutputPath(c.package, "CPU.Main"));
    }
}

// The batch mode in-process: its exit code, standard error and report.
struct BatchRun {
    int code = -1;
    std::string errors;
    json report;
};

BatchRun RunBatchOn(const std::string& package, const std::string& reportPath, std::vector<std::string> args) {
    std::vector<std::string> all = {"flashwright", "--batch", package, "--json", reportPath};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& a : all) argv.push_back(a.c_str());
    BatchOptions options;
    std::string error;
    if (!ParseBatchArguments(static_cast<int>(argv.size()), argv.data(), &options, &error)) return {-1, error, nullptr};
    options.bounds.settleMs = 200;
    char* errText = nullptr;
    size_t errSize = 0;
    std::FILE* out = std::fopen("/dev/null", "w");
    std::FILE* err = open_memstream(&errText, &errSize);
    std::istringstream in;
    BatchIo io;
    io.out = out, io.err = err, io.in = &in;
    BatchRun r;
    r.code = RunBatch(options, io);
    std::fclose(out);
    std::fclose(err);
    r.errors.assign(errText, errSize);
    std::free(errText);
    r.report = json::parse(ReadText(reportPath), nullptr, false);
    return r;
}

// The package as it stands on a shared drive, written an hour ago: its check is one that later
// loads may take over.
void WrittenAnHourAgo(const fs::path& package) {
    fs::last_write_time(package, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// A package the check refuses stops the run before any mainframe is asked for or touched, with
// its own exit code and the reason on standard error and in the report.
TEST_F(PackageCheckTest, TheBatchModeRefusesAPackageItsCheckRefusesBeforeAnyMainframeIsTouched) {
    net->AddMainframe(Mainframe("10.0.0.5", "CAS-1", {{{"CPU", "Main", "1.0"}}}));
    const std::string byMaker = Sealed("maker.sesw", trustedKey_);
    const std::string corrupted = Changed(byMaker, [](const fs::path& f) {
        std::string text = ReadText(f / "manifest.json.minisig");
        const size_t end = text.find('\n', text.find('\n') + 1);
        text[end - 3] = text[end - 3] == 'A' ? 'B' : 'A';  // a signature byte; the key id stays
        WriteText(f / "manifest.json.minisig", text);
    });
    struct Case {
        const char* what;
        std::string package;
        std::vector<std::string> args;
        const char *reason, *manifest, *signature;
    } cases[] = {
        {"a removed stream", Changed(Sealed("base.sesw"), [](const fs::path& f) { fs::remove(f / "raw.bin"); }), {},
         "raw.bin: missing", "differs", "none"},
        {"a signed package with a flipped byte", Changed(byMaker, [](const fs::path& f) { FlipByte(f / "fw.hex", 5); }),
         {}, "fw.hex: differs", "differs", "valid"},
        {"a corrupted signature", corrupted, {}, "does not sign this manifest", "matches", "invalid"},
        {"a key that is not trusted, signatures required", Sealed("other.sesw", otherKey_), {"--require-signature"},
         "which is not a trusted key", "matches", "unknown key"},
        {"an unsigned package, signatures required", Pack("plain.sesw", Files()), {"--require-signature"},
         "is not signed", "none", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BatchRun r = RunBatchOn(c.package, Path("report.json"), c.args);
        EXPECT_EQ(r.code, kBatchExitPackageRefused) << r.errors;
        EXPECT_NE(r.errors.find(c.reason), std::string::npos) << r.errors;
        ASSERT_TRUE(r.report.is_object());
        EXPECT_EQ(r.report["exitCode"], kBatchExitPackageRefused);
        EXPECT_NE(r.report["result"].get<std::string>().find(c.reason), std::string::npos) << r.report.dump(2);
        EXPECT_EQ(r.report["manifest"]["status"], c.manifest);
        EXPECT_EQ(r.report["signature"]["status"], c.signature);
        EXPECT_EQ(r.report["found"], json::array());
        EXPECT_EQ(r.report["mainframes"], json::array());
        EXPECT_TRUE(net->Attempts().empty());
        EXPECT_TRUE(net->Loads().empty());
        EXPECT_FALSE(fs::exists(HistoryPath()));
    }
}

// A package that passes its check upgrades, and the report and the history say who signed it;
// an unsigned one upgrades as it always did without --require-signature.
TEST_F(PackageCheckTest, TheBatchModeReportsTheSignatureOfWhatItUpgrades) {
    const std::string byMaker = Sealed("maker.sesw", trustedKey_);
    struct Case {
        const char* what;
        std::string package;
        std::vector<std::string> args;
        const char *manifest, *signature;
        std::string keyFile;
    } cases[] = {
        {"signed by a trusted key, signatures required", byMaker, {"--require-signature"}, "matches", "valid",
         (trusted_ / "maker.pub").string()},
        {"signed by a key that is not trusted", Sealed("other.sesw", otherKey_), {}, "matches", "unknown key", ""},
        {"neither sealed nor signed", Pack("plain.sesw", Files()), {}, "none", "none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->Clear();
        net->AddMainframe(Mainframe("10.0.0.5", "CAS-1", {{{"CPU", "Main", "1.0"}}}));
        const BatchRun r = RunBatchOn(c.package, Path("report.json"), c.args);
        EXPECT_EQ(r.code, kBatchExitOk) << r.errors;
        ASSERT_TRUE(r.report.is_object());
        EXPECT_EQ(r.report["mainframes"][0]["result"], "upgraded");
        EXPECT_EQ(net->Loads().size(), 1u);
        const std::string keyId = Check(c.package).keyId;
        EXPECT_EQ(keyId.size(), c.signature == std::string("none") ? 0u : 16u);
        EXPECT_EQ(r.report["manifest"]["status"], c.manifest);
        const json& signature = r.report["signature"];
        EXPECT_EQ(signature["status"], c.signature);
        EXPECT_EQ(signature["keyId"], keyId);
        EXPECT_EQ(signature["keyFile"], c.keyFile);
        EXPECT_EQ(signature["problem"], "");

        std::vector<HistoryEntry> attempts;
        size_t skipped = 0;
        std::string error;
        ASSERT_EQ(ReadHistory(HistoryPath(), &attempts, &skipped, &error), S_OK) << error;
        ASSERT_FALSE(attempts.empty());
        EXPECT_EQ(attempts.back().signature, c.signature);
        EXPECT_EQ(attempts.back().keyId, keyId);
    }
}

// A load takes an earlier check over, reading nothing, only while the package's files are the
// ones checked; every change, and another rule, checks the package again. The earlier check is
// marked with a key id no check of this package finds, so taking it over shows.
TEST_F(PackageCheckTest, ALoadTakesOverAnEarlierCheckOnlyWhileThePackagesFilesAreUnchanged) {
    const std::string original = ReadText(Sealed("model.sesw"));
    const std::string changed =
        ReadText(Changed(Sealed("base.sesw"), [](const fs::path& f) { FlipByte(f / "fw.hex", 5); }));
    const fs::path package = dir_ / "lab.sesw";
    auto load = [&](const UpgradeOptions& options) {
        CScriptedUi quiet;
        CUpgradeEngine e(quiet, options);
        e.LoadPackage(package.string());
        return std::make_pair(e.PackageCheck(), e.SharedCheck());
    };
    constexpr const char* kMark = "feedfacefeedface";
    // The package placed, checked, and that check marked.
    auto checkedAndMarked = [&] {
        WriteText(package, original);
        WrittenAnHourAgo(package);
        const auto [check, shared] = load({.batch = true});
        EXPECT_EQ(check.manifest, ManifestStatus::Matches);
        EXPECT_NE(shared, nullptr);
        auto marked = std::make_shared<SharedPackageCheck>(shared ? *shared : SharedPackageCheck{});
        marked->result.keyId = kMark;
        return std::shared_ptr<const SharedPackageCheck>(marked);
    };

    const auto marked = checkedAndMarked();
    const auto [takenOver, shared] = load({.batch = true, .earlierCheck = marked});
    EXPECT_EQ(takenOver.keyId, kMark);
    EXPECT_EQ(shared, marked);

    struct Case {
        const char* what;
        std::function<void()> change;
        bool requireSignature;
        bool refused;
    } cases[] = {
        {"rewritten in place with a changed package", [&] { WriteText(package, changed); }, false, true},
        {"replaced by a changed package with the same time, renamed over it",
         [&] {
             const fs::path next = dir_ / "next.sesw";
             WriteText(next, changed);
             fs::last_write_time(next, fs::last_write_time(package));
             fs::rename(next, package);
         },
         false, true},
        {"the same bytes written again", [&] { WriteText(package, original); }, false, false},
        {"unchanged, but a signature required", [] {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto earlier = checkedAndMarked();
        c.change();
        const PackageCheckResult check =
            load({.batch = true, .requireSignature = c.requireSignature, .earlierCheck = earlier}).first;
        EXPECT_EQ(check.keyId, "");  // checked again
        EXPECT_EQ(check.refused, c.refused) << check.RefusalText();
    }

    // A package written just now: a write within the same step of the file system's clock would
    // leave its stamp as it is, so its check is not one to take over.
    WriteText(package, original);
    EXPECT_EQ(load({.batch = true}).second, nullptr);
}

// The sessions take the run's check over: its trusted keys stand for the whole run, and the
// package is not read again while its files are unchanged. A package changed on disk after the
// check is checked again by the session that opens it next, which refuses it before its
// mainframe is touched. The first mainframe's answer to the discovery's question for its serial
// number is held until the change is made, so the change falls between the run's check and the
// session's load.
TEST_F(PackageCheckTest, TheBatchSessionsTakeTheRunsCheckOverUntilThePackageChangesOnDisk) {
    const std::string signedOne = Sealed("model.sesw", trustedKey_);
    const std::string changed = ReadText(Changed(signedOne, [](const fs::path& f) { FlipByte(f / "fw.hex", 5); }));
    const std::string package = Path("lab.sesw");
    const fs::path key = trusted_ / "maker.pub";
    const std::string keyText = ReadText(key);
    struct Case {
        const char* what;
        std::function<void()> change;
        int code;
        const char *result, *reason;
        size_t loads;
    } cases[] = {
        {"the package rewritten in place, as cp does", [&] { WriteText(package, changed); }, kBatchExitPackageRefused,
         "package refused", "fw.hex: differs", 0},
        {"its key no longer trusted", [&] { fs::remove(key); }, kBatchExitOk, "upgraded", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->Clear();
        WriteText(package, ReadText(signedOne));
        WrittenAnHourAgo(package);
        WriteText(key, keyText);
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
        netdouble::Mainframe asked = Mainframe("10.0.0.4", "CAS-0", {{{"CPU", "Main", "1.0"}}});
        asked.hangs = true;
        net->AddMainframe(asked);
        netdouble::Mainframe target = Mainframe("10.0.0.5", "CAS-1", {{{"CPU", "Main", "1.0"}}});
        target.infoXml = "<MainFrameInfo><SerialNumber>IES7</SerialNumber></MainFrameInfo>";
        net->AddMainframe(target);
        std::thread change([&] {
            EXPECT_TRUE(korax_test::WaitUntil([&] { return net->HangingNow() == 1; }));
            c.change();
            net->ReleaseHangs();
        });
        const BatchRun r = RunBatchOn(package, Path("report.json"), {"--mainframe", "IES7", "--require-signature"});
        change.join();
        EXPECT_EQ(r.code, c.code) << r.errors;
        ASSERT_TRUE(r.report.is_object());
        EXPECT_EQ(r.report["signature"]["status"], "valid");  // the run's check
        ASSERT_EQ(r.report["mainframes"].size(), 1u) << r.report.dump(2);
        const json& m = r.report["mainframes"][0];
        EXPECT_EQ(m["entry"], "10.0.0.5 ( CAS-1 )");
        EXPECT_EQ(m["result"], c.result);
        EXPECT_NE(m["reason"].get<std::string>().find(c.reason), std::string::npos) << m.dump(2);
        EXPECT_EQ(net->Loads().size(), c.loads);
        if (c.loads == 0) {
            EXPECT_TRUE(net->Attempts().empty());
        }
    }
}

TEST_F(PackageCheckTest, TrustedKeysFollowTheRegistrysTrustRule) {
    const std::string package = Sealed("maker.sesw", trustedKey_);
    const fs::path key = trusted_ / "maker.pub";
    struct Case {
        const char* what;
        std::function<void()> set, undo;
        SignatureStatus signature;
        const char* refusedFile;  // named among the files not read; null: none
    } cases[] = {
        {"a key file and folder only its owner may change", [] {}, [] {}, SignatureStatus::Valid, nullptr},
        {"a key file every user may write to", [&] { chmod(key.c_str(), 0666); }, [&] { chmod(key.c_str(), 0644); },
         SignatureStatus::UnknownKey, "maker.pub: every user may write to it"},
        {"a key folder every user may write to", [&] { chmod(trusted_.c_str(), 0777); },
         [&] { chmod(trusted_.c_str(), 0755); }, SignatureStatus::UnknownKey, "trusted: every user may write to it"},
        {"a key under another name than NAME.pub", [&] { fs::rename(key, trusted_ / "maker.pub.old"); },
         [&] { fs::rename(trusted_ / "maker.pub.old", key); }, SignatureStatus::UnknownKey, nullptr},
        {"a key file that is no key", [&] { WriteText(key, "untrusted comment: x\nnot base64\n"); }, [] {},
         SignatureStatus::UnknownKey, "maker.pub: its key line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        const PackageCheckResult r = Check(package);
        c.undo();
        EXPECT_EQ(r.signature, c.signature) << r.Summary();
        std::string refused;
        for (const std::string& f : r.refusedKeyFiles) refused += f + "\n";
        if (c.refusedFile) {
            EXPECT_NE(refused.find(c.refusedFile), std::string::npos) << refused;
        } else {
            EXPECT_EQ(refused, "");
        }
    }
}

TEST_F(PackageCheckTest, ADamagedManifestIsRefused) {
    const std::string sealed = Sealed("base.sesw");
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"not JSON", "{\"format\": ", "it is not JSON"},
        {"another format", "{\"format\": \"x\"}", "not a package manifest"},
        {"a later version", "{\"format\": \"flashwright package manifest\", \"version\": 2, \"info\": {}, \"elements\": []}",
         "its version is not 1"},
        {"a digest that is not one",
         "{\"format\": \"flashwright package manifest\", \"version\": 1, \"info\": {}, \"elements\": "
         "[{\"path\": \"fw.hex\", \"type\": \"stream\", \"size\": 1, \"sha256\": \"xyz\"}]}",
         "not 64 hexadecimal digits"},
        {"an element listed twice",
         "{\"format\": \"flashwright package manifest\", \"version\": 1, \"info\": {}, \"elements\": ["
         "{\"path\": \"a\", \"type\": \"stream\", \"size\": 1, \"sha256\": \"" + std::string(64, '0') + "\"},"
         "{\"path\": \"a\", \"type\": \"stream\", \"size\": 1, \"sha256\": \"" + std::string(64, '0') + "\"}]}",
         "listed twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageCheckResult r =
            Check(Changed(sealed, [&](const fs::path& f) { WriteText(f / "manifest.json", c.text); }));
        EXPECT_EQ(r.manifest, ManifestStatus::Damaged);
        EXPECT_TRUE(r.refused);
        EXPECT_NE(r.RefusalText().find(c.reason), std::string::npos) << r.RefusalText();
    }
}

// What the maker keeps: the secret key file in both of minisign's forms, and what signs with it.
TEST(MinisignKeys, SecretKeysReadBackAndSignWhatTheirPublicKeyVerifies) {
    using namespace minisign;
    ASSERT_TRUE(StartSodium());
    SecretKey key;
    ASSERT_EQ(SecretKey::Generate(&key), S_OK);
    const std::string password = "correct horse";
    const std::string encrypted = SecretKeyFileText(key, &password, KdfLimits::Interactive());
    const std::string plain = SecretKeyFileText(key, nullptr, {});
    EXPECT_TRUE(IsEncryptedSecretKey(encrypted));
    EXPECT_FALSE(IsEncryptedSecretKey(plain));
    const PublicKey publicKey = key.Public();
    const std::string message = "the manifest";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(message.data()), message.size());

    struct Case {
        const char* what;
        const std::string* text;
        std::optional<std::string> password;
        bool read;
        const char* error;
    } cases[] = {
        {"encrypted, the right password", &encrypted, password, true, ""},
        {"encrypted, a wrong password", &encrypted, std::string("wrong"), false, "the password is wrong"},
        {"encrypted, no password", &encrypted, std::nullopt, false, "no password was given"},
        {"unencrypted", &plain, std::nullopt, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecretKey back;
        std::string error;
        const bool read = ParseSecretKey(
            *c.text,
            [&](std::string* p) {
                if (c.password) *p = *c.password;
                return c.password.has_value();
            },
            &back, &error);
        EXPECT_EQ(read, c.read) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (!read) continue;
        EXPECT_EQ(back.Id(), key.Id());
        EXPECT_EQ(Verify(publicKey, back.Sign(bytes, "comment"), bytes), Verdict::Valid);
    }

    // What Verify tells apart.
    const Signature good = key.Sign(bytes, "comment");
    Signature comment = good;
    comment.trustedComment = "changed";
    Signature otherId = good;
    otherId.keyId[0] ^= 1;
    const std::string changed = "the manifesT";
    const std::span<const uint8_t> changedBytes(reinterpret_cast<const uint8_t*>(changed.data()), changed.size());
    EXPECT_EQ(Verify(publicKey, good, bytes), Verdict::Valid);
    EXPECT_EQ(Verify(publicKey, good, changedBytes), Verdict::BadSignature);
    EXPECT_EQ(Verify(publicKey, comment, bytes), Verdict::BadTrustedComment);
    EXPECT_EQ(Verify(publicKey, otherId, bytes), Verdict::OtherKey);

    // The files round-trip through their text.
    Signature parsed;
    std::string error;
    ASSERT_TRUE(ParseSignature(SignatureFileText(good, "x"), &parsed, &error)) << error;
    EXPECT_EQ(Verify(publicKey, parsed, bytes), Verdict::Valid);
    PublicKey parsedKey;
    ASSERT_TRUE(ParsePublicKey(PublicKeyFileText(publicKey), &parsedKey, &error)) << error;
    EXPECT_EQ(parsedKey.key, publicKey.key);
    EXPECT_EQ(PublicKeyFileText(publicKey).find("minisign public key " + KeyIdText(key.Id())), 19u);
}

}  // namespace
}  // namespace flashwright::test
