// The package's version rules as texts: system types, the configuration XML, DoNotUpgradeFrom,
// version-check conditions and actions, rule messages and their once-only marks.
#include "version_rules.h"

#include <gtest/gtest.h>

namespace flashwright {
namespace {

// Table-driven checks of how rule texts taken from a package are read: each test runs a list of
// inputs through one or two functions and compares the result with the expected one. Failures in
// the tables use EXPECT, so the remaining rows still run, except where a list's size must agree
// before it is indexed. The inputs are mostly odd spellings and damaged texts, as the rules must
// give a defined answer for those too. Once-only message marks last for the whole process, so the
// last test clears them before it counts.
TEST(SystemType, NormalisesAndMatches) {
    struct Case {
        const char* package;
        const char* mainframe;
        bool matches;
    } cases[] = {
        {"Castrel", "CASTREL 16", true},   // both normalise to Castrel
        {"Obr7t", "Obr7t", true},          // both become Obrion
        {"OBRION", "obr", true},           // any case
        {"Castrel", "Cast", false},        // too short to be normalised
        {"Korax3300", "KORAX3300", true},  // prefix without regard to case
        {"Korax", "KORAX3300", true},      // the mainframe side begins with the package's
        {"Korax3300", "Korax", false},    {"Korax3300", "Obrion", false},  // what Minimum Mode reports
        {"Castrel", "Obrion", false},     {"Obrion", "Castrel 8", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemTypeMatches(c.package, c.mainframe), c.matches) << c.package << " / " << c.mainframe;
    // Four characters, "obRx", are enough to become Obrion, and the result has the fixed spelling
    // whatever the case of the input. A type with neither prefix comes back unchanged.
    EXPECT_EQ(NormaliseSystemType("obRx"), "Obrion");
    EXPECT_EQ(NormaliseSystemType("castrel16"), "Castrel");
    EXPECT_EQ(NormaliseSystemType("Other"), "Other");
}

// A version of -1, -1 means that none could be read, which differs from 0, 0 for an element that
// is there but empty. A number without a dot counts as the minor part, so "12" gives 0, 12.
TEST(ConfigurationXml, ProtocolVersionTypeAndConflicts) {
    struct Case {
        const char* xml;
        int major, minor;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"unicode\" ?><Configuration><MainFrame/>"
         "<CommunicationProtocolVersion>4.05</CommunicationProtocolVersion></Configuration>",
         4, 5},
        {"<C><CommunicationProtocolVersion>12</CommunicationProtocolVersion></C>", 0, 12},  // no dot
        {"<C><CommunicationProtocolVersion>3.1.9</CommunicationProtocolVersion></C>", 3, 1},
        {"<C><CommunicationProtocolVersion/></C>", 0, 0},  // an empty text is a text
        {"<C><X><CommunicationProtocolVersion>4.1</CommunicationProtocolVersion></X></C>", -1,
         -1},  // not directly under
        {"<C></C>", -1, -1},
        {"<C><CommunicationProtocolVersion>4.1</C>", -1, -1},  // unparsable
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        const ProtocolVersion v = ReadProtocolVersion(c.xml);
        EXPECT_EQ(v.major, c.major) << c.xml;
        EXPECT_EQ(v.minor, c.minor) << c.xml;
    }
    // Tag and value are both matched without regard to case, and "CASTREL 16" counts although a
    // model number follows the name.
    EXPECT_TRUE(ConfigurationNamesCastrel("<MainFrame><type>CASTREL 16</type></MainFrame>"));
    EXPECT_FALSE(ConfigurationNamesCastrel("<MainFrame><Type>Obrion</Type></MainFrame>"));
    // The start and end tags differ in case, which strict XML forbids, yet the conflict must be
    // found. The value decides: 2 reports a conflict, 1 does not.
    EXPECT_TRUE(ConfigurationHasVersionConflicts("<a><CONFLICTS>2</conflicts></a>"));
    EXPECT_FALSE(ConfigurationHasVersionConflicts("<a><Conflicts>1</Conflicts></a>"));
}

TEST(DoNotUpgradeFrom, MatchesTheProtocolVersion) {
    // The list matches if one entry equals this version in all three numbers; "4.01" does, because
    // it reads as 4, 1, 0.
    const CImageVersion protocol(4, 1, 0);
    struct Case {
        std::vector<CImageVersion> list;
        bool matches;
    } cases[] = {
        {{CImageVersion::FromText("4.1")}, true},
        {{CImageVersion::FromText("4.1.7")}, false},  // the protocol version's build is 0
        {{CImageVersion::FromText("4.2"), CImageVersion::FromText("4.01")}, true},
        {{CImageVersion()}, false},  // an unset entry is 0.00
        {{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(DoNotUpgradeFromMatches(c.list, protocol), c.matches);
    // The unset entry that failed against 4.1 matches here: it is compared as a plain 0.0.0 and
    // not skipped.
    EXPECT_TRUE(DoNotUpgradeFromMatches({CImageVersion()}, CImageVersion(0, 0, 0)));
}

TEST(VersionCheck, ConditionsAndActions) {
    // Reads as 2, 0, 50, so "LT (2.00.0100)" holds because 50 < 100, while "LT (2.00.0050)" fails
    // on equality.
    const CImageVersion current = CImageVersion::FromText("2.00.0050");
    struct Case {
        const char* rule;
        bool holds;
        std::vector<RuleAction> actions;
    } cases[] = {
        {"LT (2.00.0100); Message(3)", true, {{"Message", "3"}}},
        {"LT (2.00.0050); Message(3)", false, {{"Message", "3"}}},
        {"le(2.0.50);Message( 4 );Quit()", true, {{"Message", "4"}, {"Quit", ""}}},
        {"GT (1.9.999)", true, {}},
        {"GE (2.00.0050)", true, {}},
        {"EQ (2.0.50)", true, {}},
        {"NE (2.0.50)", false, {}},
        {"XX (1.0); Message(5)", true, {{"Message", "5"}}},  // an unknown operator always holds
        {"GE 1.0; Message(5)", false, {{"Message", "5"}}},   // no parenthesis: nothing happens
        {"LT (3.0);Message(1);", true, {{"Message", "1"}}},  // nothing after the last ';'
        {"LT (3.0);;Quit", true, {{"", ""}, {"Quit", ""}}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        // Parsing lists the actions whether or not the condition holds; the caller has to ask
        // ConditionHolds before it carries them out.
        const VersionRule rule = ParseVersionRule(c.rule);
        EXPECT_EQ(ConditionHolds(rule, current), c.holds) << c.rule;
        // ASSERT leaves the test on a mismatch, because the loop below indexes both lists up to
        // the expected size.
        ASSERT_EQ(rule.actions.size(), c.actions.size()) << c.rule;
        for (size_t i = 0; i < c.actions.size(); ++i) {
            EXPECT_EQ(rule.actions[i].name, c.actions[i].name) << c.rule;
            EXPECT_EQ(rule.actions[i].argument, c.actions[i].argument) << c.rule;
        }
    }
    // Versions compare as numbers: 1.10.0 is above 1.9.999; 1.02.0003 equals 1.2.3.
    EXPECT_TRUE(ConditionHolds(ParseVersionRule("GT (1.9.999)"), CImageVersion::FromText("1.10.0")));
    EXPECT_TRUE(ConditionHolds(ParseVersionRule("EQ (1.2.3)"), CImageVersion::FromText("1.02.0003")));
}

TEST(RuleMessage, ModeTextAndOnceMarks) {
    struct Case {
        const char* raw;
        bool once;
        const char* text;
    } cases[] = {
        {"once; \"First line\\nsecond line\"", true, "First line\nsecond line"},
        {"ONCE;Shown once", true, "Shown once"},
        {"always; \"A\"", false, "A"},
        {"No mode here", false, "No mode here"},
        {" \"quoted\" ", false, "quoted"},
        {"once;a;b", true, "a;b"},  // the mode ends at the first ';'
        {"x\\n\\ny\\", false, "x\n\ny\\"},
    };
    for (const Case& c : cases) {
        // The raw text uses a backslash and an n for a line break; parsing turns each pair into
        // one line feed, and a lone backslash at the end stays. Enclosing quotes and the blanks
        // around them are dropped.
        const RuleMessage m = ParseRuleMessage(c.raw);
        EXPECT_EQ(m.once, c.once) << c.raw;
        EXPECT_EQ(m.text, c.text) << c.raw;
    }

    // The order of the calls below matters: the first take of number 3 sets its mark, and the
    // second is refused because of it.
    ResetRuleMessagesForTest();
    EXPECT_TRUE(TakeRuleMessage(3, true));
    EXPECT_FALSE(TakeRuleMessage(3, true));  // once per process
    EXPECT_TRUE(TakeRuleMessage(4, true));
    EXPECT_TRUE(TakeRuleMessage(150, true));  // 100 and above: every time
    EXPECT_TRUE(TakeRuleMessage(150, true));
    // Without the once mode a number below 100 is shown each time as well.
    EXPECT_TRUE(TakeRuleMessage(5, false));
    EXPECT_TRUE(TakeRuleMessage(5, false));
}

}  // namespace
}  // namespace flashwright
