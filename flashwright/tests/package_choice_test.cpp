// Package choice: versions read from file names, the best-package rule and the folder search.
#include "package_choice.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace flashwright {
namespace {

namespace fs = std::filesystem;

TEST(PackageChoice, VersionFromFileName) {
    const struct {
        const char* name;
        PackageFileVersion version;
    } cases[] = {
        {"CASTREL 2.1.0.sesw", {2, 1, 0}},
        {"OBR 1.10.7.tkesw", {1, 10, 7}},
        {"Firmware for OBR 3.2.sesw", {3, 2, 0}},   // the last space counts
        {"Obrion_Firmwarey4.5.6.sesw", {4, 5, 6}},  // no space: after the last lower-case y
        {"easyy1.2.3 7.8.9.sesw", {7, 8, 9}},       // a space wins over a y
        {"FIRMWAREY1.2.3.sesw", {0, 0, 0}},         // an upper-case Y is no mark
        {"package.sesw", {0, 0, 0}},
        {"CASTREL beta.sesw", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionFromPackageName(c.name), c.version) << c.name;
}

TEST(PackageChoice, BestPackageRule) {
    const struct {
        const char* best;
        const char* candidate;
        bool replaces;
    } cases[] = {
        {"", "anything.sesw", true},
        {"CASTREL 2.1.0.sesw", "OBR 1.0.0.tkesw", true},  // OBR beats CASTREL whatever the versions
        {"OBR 1.0.0.tkesw", "CASTREL 2.1.0.sesw", false},
        {"castrel 2.1.0.sesw", "obr 1.0.0.sesw", true},       // the names in any case
        {"CASTREL 1.2.3.sesw", "CASTREL 1.10.0.sesw", true},  // numbers, not texts, are compared
        {"CASTREL 1.10.0.sesw", "CASTREL 1.2.3.sesw", false},
        {"OBR 1.2.3.sesw", "OBR 1.2.3.sesw", false},  // an equal version keeps the first
        {"OBR 1.2.3.sesw", "OBR 1.2.4.sesw", true},
        {"CAS 1.0.0.sesw", "OBR 0.1.0.sesw", false},  // CASTREL needs all seven letters
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsBetterPackage(c.best, c.candidate), c.replaces) << c.best << " <- " << c.candidate;
}

class FolderSearch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fwchoice.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Touch(const fs::path& relative) {
        fs::create_directories((dir_ / relative).parent_path());
        std::ofstream(dir_ / relative) << "x";
    }
    fs::path dir_;
};

TEST_F(FolderSearch, FindsTheBestPackageInSubfolders) {
    const struct {
        std::vector<const char*> files;
        const char* best;  // relative to the folder; "" for none
    } cases[] = {
        {{"CASTREL 2.1.0.sesw", "sub/OBR 1.0.0.tkesw"}, "sub/OBR 1.0.0.tkesw"},
        {{"a/CASTREL 1.2.3.sesw", "b/c/CASTREL 1.10.0.SESW"}, "b/c/CASTREL 1.10.0.SESW"},
        {{"notes.txt", "image.sesw.bak", "dir.sesw/readme"}, ""},  // a folder named .sesw is no package
        {{"x/y/z/only 0.0.1.TkEsW"}, "x/y/z/only 0.0.1.TkEsW"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* f : c.files) Touch(f);
        const std::string expected = *c.best ? (dir_ / c.best).string() : "";
        EXPECT_EQ(FindBestPackage(dir_), expected) << c.best;
    }
}

TEST_F(FolderSearch, FirstChoiceIsAnExistingPathElseTheSearchOfTheCurrentFolder) {
    Touch("given.sesw");
    Touch("sub/OBR 9.0.0.sesw");
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    const struct {
        std::vector<const char*> args;
        std::string chosen;
    } cases[] = {
        {{"flashwright", "given.sesw"}, "given.sesw"},
        {{"flashwright", "missing.sesw"}, (dir_ / "sub/OBR 9.0.0.sesw").string()},
        {{"flashwright", "sub"}, (dir_ / "sub/OBR 9.0.0.sesw").string()},  // a folder is no package file
        {{"flashwright", "-Engineering"}, (dir_ / "sub/OBR 9.0.0.sesw").string()},
    };
    for (const auto& c : cases) {
        CCommandLine line;
        line.Parse(static_cast<int>(c.args.size()), c.args.data());
        EXPECT_EQ(ChoosePackageFirstTime(line), c.chosen) << c.args[1];
        EXPECT_EQ(fs::current_path(), dir_);  // the search leaves the current folder as it was
    }
    fs::current_path(before);
}

}  // namespace
}  // namespace flashwright
