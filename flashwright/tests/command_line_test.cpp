// CCommandLine: the Windows text splitter, the argument-list form, option lookup and limits.
#include "command_line.h"

#include <gtest/gtest.h>

namespace flashwright {
namespace {

// Checks how CCommandLine sorts a command line into positional arguments and options, from one
// text with Windows-style quoting or from a ready argument list. Each test parses its input and
// then asks the object by index or by option name. PositionalOf collects the positional arguments
// by counting up until Positional returns false, so the program name is included as the first one.
std::vector<std::string> PositionalOf(const CCommandLine& c) {
    std::vector<std::string> out;
    std::string v;
    for (size_t i = 0; c.Positional(i, &v); ++i) out.push_back(v);
    return out;
}

// Control characters separate tokens just as blanks do, and a quote that is never closed runs to
// the end of the text. Quotes around a whole option are removed before the option is recognised.
TEST(CommandLine, SplitsText) {
    struct Case {
        const char* text;
        std::vector<std::string> positional;
        std::vector<std::pair<const char*, const char*>> options;  // name, value expected
    } cases[] = {
        {"fw.exe pkg.sesw -exportbinary=MOD.IMG", {"fw.exe", "pkg.sesw"}, {{"exportbinary", "MOD.IMG"}}},
        {"\"C:\\Program Files\\fw.exe\"  \t /Engineering", {"C:\\Program Files\\fw.exe"}, {{"engineering", ""}}},
        {"fw \"-exportbinary=My Image\" p", {"fw", "p"}, {{"exportbinary", "My Image"}}},
        {"fw \"unclosed quote runs on", {"fw", "unclosed quote runs on"}, {}},
        {"fw \"\" x\"", {"fw", "\" x"}, {}},  // the closing-quote scan starts at the token's 2nd character
        {"fw\x01-BinFiles\x1fpkg", {"fw", "pkg"}, {{"BINFILES", ""}}},
        {"", {}, {}},
        {"   ", {}, {}},
    };
    for (const Case& c : cases) {
        CCommandLine line;
        line.Parse(c.text);
        EXPECT_EQ(PositionalOf(line), c.positional) << c.text;
        for (auto [name, expected] : c.options) {
            // The start value shows that FindOption really writes: an option without a value must
            // set an empty text, not leave the variable alone.
            std::string value = "unset";
            EXPECT_TRUE(line.FindOption(name, &value)) << c.text << " " << name;
            EXPECT_EQ(value, expected) << c.text;
        }
    }
}

TEST(CommandLine, FindsOptionsByWholeName) {
    CCommandLine line;
    line.Parse("fw -EXPORTBINARY_BE=A /exportsegmented -NoWaitReboot=1 -Hide");
    std::string value;
    EXPECT_FALSE(line.FindOption("exportbinary", &value));  // exportbinary_be does not match
    EXPECT_TRUE(line.FindOption("exportbinary_be", &value));
    EXPECT_EQ(value, "A");
    EXPECT_TRUE(line.FindOption("ExportSegmented", &value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(line.FindOption("NoWaitReboot"));   // the value pointer is optional
    EXPECT_FALSE(line.FindOption("HideNonExist"));  // an option shorter than the name
    EXPECT_FALSE(line.FindOption("Engineering"));
}

// Parsing stops at the first argument that exceeds either limit, so what follows is lost even if
// its own kind still has room. In the first text the 101st option also costs the positional pkg.
TEST(CommandLine, KeepsAtMostOneHundredOfEach) {
    std::string text = "fw";
    for (int i = 0; i < 100; ++i) text += " -o" + std::to_string(i);
    text += " -late pkg";
    CCommandLine line;
    line.Parse(text);
    EXPECT_EQ(line.OptionCount(), 100u);
    EXPECT_TRUE(line.FindOption("o99"));
    EXPECT_FALSE(line.FindOption("late"));  // the 101st option
    EXPECT_EQ(line.PositionalCount(), 1u);  // and everything after it

    text = "fw";
    // The program name is a positional argument as well, so p1 to p99 already make 100 and p100 is
    // the one too many.
    for (int i = 1; i < 100; ++i) text += " p" + std::to_string(i);
    text += " p100 -x";
    line.Parse(text);
    EXPECT_EQ(line.PositionalCount(), 100u);
    EXPECT_FALSE(line.Positional(100, nullptr));  // the 101st positional argument
    EXPECT_FALSE(line.FindOption("x"));
}

// Each list element is one token, so blanks inside it need no quotes. Two dashes work like one,
// and a lone dash counts as an option, which makes three options here.
TEST(CommandLine, TakesShellArgumentsAsTokens) {
    const char* argv[] = {
        "/usr/bin/flashwright", "/home/lab/fw pkg.sesw", "-exportbinary=CPU Main", "--Engineering", "-", "plain"};
    CCommandLine line;
    line.Parse(6, argv);
    EXPECT_EQ(PositionalOf(line), (std::vector<std::string>{"/usr/bin/flashwright", "/home/lab/fw pkg.sesw", "plain"}));
    std::string value;
    EXPECT_TRUE(line.FindOption("exportbinary", &value));
    EXPECT_EQ(value, "CPU Main");
    EXPECT_TRUE(line.FindOption("engineering"));
    EXPECT_EQ(line.OptionCount(), 3u);
}

}  // namespace
}  // namespace flashwright
