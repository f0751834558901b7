// The rules by which a package decides what may be flashed into a mainframe, as pure functions
// of texts and versions (the engine, upgrade_engine.h, asks the driver and shows the messages):
//
//  - System type: both sides normalised ("Obr..." is "Obrion", "Castrel..." is "Castrel", any
//    case); the mainframe side must begin with the package's SystemType, without regard to case.
//  - Configuration XML of the mainframe: its CommunicationProtocolVersion ("4.05" is 4, 5),
//    whether it names a Castrel type, whether it reports version conflicts that need an IM1.
//  - DoNotUpgradeFrom: an entry matches the protocol version on major and minor, and on build
//    unless the entry's build is 0.
//  - Version checks: a rule "OP (version); Action(arg); ..." whose condition compares the row's
//    current version C with the version V (LT, LE, GT, GE, EQ, NE, any case; an unknown operator
//    always holds; a rule without "(" does nothing).
//  - Rule messages: "mode; text" where the mode "once" shows a message below 100 once per
//    process (or once per set of marks: the batch mode keeps one per mainframe), and every
//    backslash-n in the text is a line break.
#pragma once

#include "image_version.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace flashwright {

// "Obr..." (3 characters, any case) becomes "Obrion", else "Castrel..." (7) becomes "Castrel",
// else the text stays.
std::string NormaliseSystemType(std::string_view type);
// True when the normalised mainframe side begins with the normalised package type, compared
// without regard to case over the package type's length.
bool SystemTypeMatches(std::string_view packageSystemType, std::string_view mainframeSide);

// Case-insensitive (ASCII) search.
bool ContainsNoCase(std::string_view text, std::string_view part);
bool EqualsNoCase(std::string_view a, std::string_view b);

// The configuration XML names a Castrel mainframe ("<Type>Cas", any case).
bool ConfigurationNamesCastrel(std::string_view xml);
// The configuration XML reports conflicts only an IM1 solves ("<Conflicts>2</Conflicts>").
bool ConfigurationHasVersionConflicts(std::string_view xml);

struct ProtocolVersion {
    int major = -1;  // both -1 until known
    int minor = -1;
};
// The text of the element CommunicationProtocolVersion directly under the document element:
// major before the first dot, minor after it (without a dot: major 0, minor the whole text).
// A missing element, unparsable or empty XML give -1, -1.
ProtocolVersion ReadProtocolVersion(std::string_view xml);

// Some entry matches the protocol version (major.minor, build 0).
// The text of the first SerialNumber element of the mainframe's information XML, trimmed;
// empty when there is none or the XML cannot be read.
std::string ReadSerialNumber(std::string_view xml);

bool DoNotUpgradeFromMatches(const std::vector<CImageVersion>& list, const CImageVersion& protocol);

// One action of a version rule: Message(3) is name "Message", argument "3".
struct RuleAction {
    std::string name;
    std::string argument;
};

struct VersionRule {
    bool hasCondition = false;  // the condition holds a "("
    std::string op;             // LT, LE, GT, GE, EQ, NE (any case), or anything else
    CImageVersion version;
    std::vector<RuleAction> actions;
};
// Splits the rule at every ';' (a non-empty remainder after the last ';' is the last part);
// part 1 is the condition, the others are actions.
VersionRule ParseVersionRule(std::string_view text);
// Whether the rule's actions run for a row whose current version is `current`.
bool ConditionHolds(const VersionRule& rule, const CImageVersion& current);

struct RuleMessage {
    bool once = false;  // mode "once", any case
    std::string text;   // with every backslash-n turned into a line break
};
// The text of key n of section Messages: "mode; text", or the text alone.
RuleMessage ParseRuleMessage(std::string_view raw);
// Whether message n is to be shown now: messages below 100 whose mode is "once" are shown the
// first time they are asked for in this process (with `marks`: the first time for those marks);
// every other message every time.
bool TakeRuleMessage(int n, bool once, std::set<int>* marks = nullptr);
// Forgets which once-only messages were shown (tests).
void ResetRuleMessagesForTest();

}  // namespace flashwright
