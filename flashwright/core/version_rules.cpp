// The package's version rules (see version_rules.h).
#include "version_rules.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

namespace flashwright {
namespace {

// Turns a package's rule texts and a mainframe's XML into values and yes/no answers. A rule goes
// through ParseVersionRule into a VersionRule, which ConditionHolds then weighs against a row's
// version; a message text goes through ParseRuleMessage, whose `once` flag the caller hands to
// TakeRuleMessage. The one state kept is the process-wide set of message numbers already shown,
// used under its mutex. Caseless comparisons all end in Lower, whose cast to unsigned char is
// needed because std::tolower is undefined for the negative values a char above 127 can have.
char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

// Strips any mix of the chosen characters from both ends and leaves inner ones: "(2.0) " with
// parentheses gives "2.0". The result is a view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s, bool parentheses = false, bool quotes = false) {
    auto strip = [&](char c) { return IsSpace(c) || (parentheses && (c == '(' || c == ')')) || (quotes && c == '"'); };
    while (!s.empty() && strip(s.front())) s.remove_prefix(1);
    while (!s.empty() && strip(s.back())) s.remove_suffix(1);
    return s;
}

// "LT (2.0); Message(3)" gives "LT (2.0)" and " Message(3)", blanks left for the caller to trim.
// "A;" gives one part, but "A;;B" gives three, the middle one empty.
std::vector<std::string_view> SplitRule(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t semicolon = text.find(';');
        if (semicolon == std::string_view::npos) {
            if (!text.empty()) parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, semicolon));
        text.remove_prefix(semicolon + 1);
    }
}

std::mutex& OnceMutex() {
    static std::mutex* m = new std::mutex;  // a worker's message may come late in process exit
    return *m;
}
std::set<int>& OnceShown() {
    static std::set<int>* s = new std::set<int>;
    return *s;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    // Needed for an empty text: std::search would return begin, which is also end there, and
    // report the empty part as missing.
    if (part.empty()) return true;
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char x, char y) { return Lower(x) == Lower(y); }) != text.end();
}

std::string NormaliseSystemType(std::string_view type) {
    if (StartsWithNoCase(type, "Obr")) return "Obrion";
    if (StartsWithNoCase(type, "Castrel")) return "Castrel";
    return std::string(type);
}

bool SystemTypeMatches(std::string_view packageSystemType, std::string_view mainframeSide) {
    // The direction matters: for types that are not normalised, a package for "Foo" accepts a
    // mainframe "foo-2", but a package for "foo-2" does not accept "Foo".
    return StartsWithNoCase(NormaliseSystemType(mainframeSide), NormaliseSystemType(packageSystemType));
}

bool ConfigurationNamesCastrel(std::string_view xml) {
    return ContainsNoCase(xml, "<Type>Cas");
}

bool ConfigurationHasVersionConflicts(std::string_view xml) {
    return ContainsNoCase(xml, "<Conflicts>2</Conflicts>");
}

ProtocolVersion ReadProtocolVersion(std::string_view xml) {
    ProtocolVersion version;
    if (xml.empty()) return version;
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return version;
    const pugi::xml_node element = document.document_element().child("CommunicationProtocolVersion");
    if (!element) return version;
    // Points into `document`, so the numbers must be taken out before this function returns.
    const std::string_view text = element.child_value();
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        version.major = 0;
        version.minor = LeadingNumber(text);
    } else {
        version.major = LeadingNumber(text.substr(0, dot));
        version.minor = LeadingNumber(text.substr(dot + 1));
    }
    return version;
}

std::string ReadSerialNumber(std::string_view xml) {
    if (xml.empty()) return {};
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
    const pugi::xml_node element = document.select_node("//SerialNumber").node();
    std::string text = element ? element.child_value() : "";
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Without this return a text of blanks would call substr with npos, which throws.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool DoNotUpgradeFromMatches(const std::vector<CImageVersion>& list, const CImageVersion& protocol) {
    return std::any_of(list.begin(), list.end(), [&](const CImageVersion& e) {
        return e.Major() == protocol.Major() && e.Minor() == protocol.Minor() &&
               (e.Build() == 0 || e.Build() == protocol.Build());
    });
}

VersionRule ParseVersionRule(std::string_view text) {
    VersionRule rule;
    const std::vector<std::string_view> parts = SplitRule(text);
    if (parts.empty()) return rule;
    const std::string_view condition = parts[0];
    const size_t open = condition.find('(');
    if (open != std::string_view::npos) {
        rule.hasCondition = true;
        rule.op = std::string(Trim(condition.substr(0, open)));
        rule.version.Parse(Trim(condition.substr(open + 1), true));
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const size_t paren = part.find('(');
        RuleAction action;
        // An action without "(" has npos here, so its whole trimmed text is the name and the
        // argument stays empty.
        action.name = std::string(Trim(part.substr(0, paren)));
        if (paren != std::string_view::npos) action.argument = std::string(Trim(part.substr(paren), true));
        rule.actions.push_back(std::move(action));
    }
    return rule;
}

bool ConditionHolds(const VersionRule& rule, const CImageVersion& current) {
    // Tested first because such a rule has an empty operator, which would otherwise fall through
    // to the final `return true`.
    if (!rule.hasCondition) return false;
    const CImageVersion& v = rule.version;
    if (EqualsNoCase(rule.op, "LT")) return current < v;
    if (EqualsNoCase(rule.op, "LE")) return current <= v;
    if (EqualsNoCase(rule.op, "GT")) return current > v;
    if (EqualsNoCase(rule.op, "GE")) return current >= v;
    if (EqualsNoCase(rule.op, "EQ")) return current == v;
    if (EqualsNoCase(rule.op, "NE")) return current != v;
    return true;
}

RuleMessage ParseRuleMessage(std::string_view raw) {
    RuleMessage message;
    std::string_view text = raw;
    // Only the first semicolon separates: `once; "a; b"` keeps "a; b". A text with a semicolon of
    // its own therefore needs a mode before it.
    if (const size_t semicolon = raw.find(';'); semicolon != std::string_view::npos) {
        message.once = EqualsNoCase(Trim(raw.substr(0, semicolon)), "once");
        text = raw.substr(semicolon + 1);
    }
    text = Trim(text, false, true);
    message.text.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            message.text += '\n';
            ++i;
        } else {
            message.text += text[i];
        }
    }
    return message;
}

bool TakeRuleMessage(int n, bool once, std::set<int>* marks) {
    if (!once || n >= 100) return true;
    // insert().second is true only the first time a number goes in. The caller's set is used
    // without a lock, so threads must not share one.
    if (marks) return marks->insert(n).second;
    std::lock_guard lock(OnceMutex());
    return OnceShown().insert(n).second;
}

void ResetRuleMessagesForTest() {
    std::lock_guard lock(OnceMutex());
    OnceShown().clear();
}

}  // namespace flashwright
