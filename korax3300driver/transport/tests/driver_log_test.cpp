// The diagnostics log: its files and their turn-over, the line format, message tracing through
// the definition file (and that file's damage), and that a password never reaches the log.
#include "transport/driver_log.h"
#include "transport/message.h"
#include "transport/message_definitions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

namespace korax3300 {
namespace {

namespace fs = std::filesystem;

// The log's lines, split at CR LF (a bare LF stays inside a line, where a test sees it).
std::vector<std::string> Lines(const std::string& log) {
    // A closing CR LF adds no empty line, so the last item is the last line written. An empty line
    // in the middle is kept: "a", CR LF, CR LF, "b" gives three items.
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t end; (end = log.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        lines.push_back(log.substr(pos, end - pos));
    if (pos < log.size()) lines.push_back(log.substr(pos));
    return lines;
}

// A trace line: a nine-digit time stamp, a blank, then the text.
bool IsTrace(const std::string& line, const std::string& text) {
    // The length is tested first, since the next condition reads the tenth character.
    if (line.size() < 10 || line[9] != ' ') return false;
    for (int i = 0; i < 9; ++i)
        if (!isdigit(static_cast<unsigned char>(line[i]))) return false;
    // The time itself changes from run to run, so only its shape is checked, while the text has to
    // match completely.
    return line.substr(10) == text;
}

// The bytes of a definition file, built node by node with the end offsets filled in.
struct Node {
    // Tag 10 serves for messages, for their parameters and for the items of an enumeration, so
    // what a node is depends on its parent as well.
    uint32_t tag;
    std::vector<uint8_t> fields;
    std::vector<Node> children;
};

void PutInt(std::vector<uint8_t>& v, int32_t x) {
    // Little-endian. The value is made unsigned before the shift, so a negative number gives its
    // two's complement bytes: -1 becomes four times FF.
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(uint32_t(x) >> (8 * i)));
}
// An integer takes 4 bytes. A string is a length that counts the closing zero, then the characters
// and the zero: "Off" becomes 4, 0, 0, 0, 'O', 'f', 'f', 0.
std::vector<uint8_t> Fields(std::initializer_list<std::variant<int32_t, std::string>> items) {
    std::vector<uint8_t> v;
    for (auto& item : items) {
        if (auto* i = std::get_if<int32_t>(&item)) {
            PutInt(v, *i);
        } else {
            const std::string& s = std::get<std::string>(item);
            PutInt(v, int32_t(s.size() + 1));
            v.insert(v.end(), s.begin(), s.end());
            v.push_back(0);
        }
    }
    return v;
}
// A node is its tag, its end, its fields, its children and a zero that closes the list. The end is
// an offset from the start of the file and not a length, so it is also where the next sibling
// begins. This holds only when out is empty at the outermost call.
void Serialize(const Node& n, std::vector<uint8_t>& out) {
    size_t start = out.size();
    PutInt(out, int32_t(n.tag));
    PutInt(out, 0);  // end, patched below
    out.insert(out.end(), n.fields.begin(), n.fields.end());
    for (const Node& c : n.children) Serialize(c, out);
    PutInt(out, 0);  // end of the children
    uint32_t end = uint32_t(out.size());
    // Written through the index kept from the beginning, since adding the children may have moved
    // the buffer.
    for (int i = 0; i < 4; ++i) out[start + 4 + i] = uint8_t(end >> (8 * i));
}
// A parameter names its type as text, so the reader has to look the name up among the built-in
// types and the enumerations.
Node Message(int32_t code, const std::string& name, std::vector<std::string> types) {
    Node m{10, Fields({code, name, std::string("help"), 0, std::string("")}), {}};
    for (auto& t : types) m.children.push_back({10, Fields({std::string("p"), 0, t, std::string("")}), {}});
    return m;
}
// The name of an enumeration is its only field; the items and their values are child nodes.
Node Enum(const std::string& name, std::vector<std::pair<std::string, int32_t>> items) {
    Node e{20, Fields({name}), {}};
    for (auto& [n, v] : items) e.children.push_back({10, Fields({n, v, std::string("")}), {}});
    return e;
}
std::vector<uint8_t> DefinitionFile(std::vector<Node> children) {
    std::vector<uint8_t> out;
    Serialize(Node{kDefinitionRootTag, {}, std::move(children)}, out);
    return out;
}
// The order matters to the damage cases, which count the nodes from 0: the two enumerations, then
// TestMsg as 2, LogOn as 3 and Shadowed as 4. Shadowed repeats the code of TestMsg, and the traces
// show that the first definition is the one used.
std::vector<uint8_t> StandardDefinitions() {
    return DefinitionFile({
        Enum("Mode", {{"Off", 0}, {"On", 1}}),
        Enum("bool", {{"Yes", 1}}),  // may not replace the built-in BOOL
        Message(0x1234, "TestMsg", {"int", "double", "LPWSTR", "BOOL", "char", "Mode", "Unknown", "int"}),
        Message(0x105C, "LogOn", {"LPWSTR", "LPWSTR", "LPWSTR", "LPWSTR"}),
        Message(0x1234, "Shadowed", {}),
    });
}

class DriverLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/driver-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The definition file is looked for beside the module, so this folder has to exist before
        // a test writes one.
        fs::create_directories(root_ / "lib");
        module_ = (root_ / "lib" / "libKorax3300Driver.so").string();
        // None of these nested folders exists yet; LogReset has to create them.
        folder_ = (root_ / "Tarkon" / "Sorvane" / "Diagnostics").string();
        LogReset(module_, folder_);
        SetDebugMask(0);
    }
    void TearDown() override {
        LogClose();
        LogReset("", "");
        fs::remove_all(root_);
    }
    std::string Read(int index) {
        // A missing file is not an error here and gives an empty string.
        std::ifstream in(fs::path(folder_) / ("Korax3300Driver" + std::to_string(index) + ".log"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void WriteDefinitions(const std::vector<uint8_t>& bytes) {
        std::ofstream out(root_ / "lib" / kDefinitionFileName, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Puts a log file of a chosen size in place as if left by an earlier run. The filler has no
    // line breaks, and a padTo no larger than the text adds none.
    void WriteLog(int index, const std::string& text, size_t padTo) {
        std::ofstream out(fs::path(folder_) / ("Korax3300Driver" + std::to_string(index) + ".log"), std::ios::binary);
        out << text;
        if (padTo > text.size()) out << std::string(padTo - text.size(), 'x');
    }

    fs::path root_;
    std::string module_, folder_;
};

// The file is made by the first entry, not by the reset. Five lines come first: the start line,
// the date, the time, the module with its version and an empty one.
TEST_F(DriverLogTest, FirstEntryCreatesFileZeroWithTheStartBlock) {
    EXPECT_TRUE(fs::is_directory(folder_));  // made at reset
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "Korax3300Driver0.log"));
    LogEntry("hello %d", 7);
    std::string log = Read(0);
    std::vector<std::string> lines = Lines(log);
    ASSERT_EQ(lines.size(), 6u) << log;
    EXPECT_EQ(lines[0], "----- Log Started -----");
    int day = 0, year = 0, hour = -1, minute = -1;
    char month[4] = {};
    // The month is read with a limit of three characters, which fits the array of four with its
    // closing zero.
    EXPECT_EQ(sscanf(lines[1].c_str(), "UTC Date: %d %3s %d", &day, month, &year), 3) << lines[1];
    EXPECT_NE(std::string("jan feb mar apr may jun jul aug sep oct nov dec").find(month), std::string::npos);
    // Both numbers must have two digits, which sscanf alone would not require.
    EXPECT_EQ(lines[2].size(), std::string("UTC Time: 12:34").size());
    EXPECT_EQ(sscanf(lines[2].c_str(), "UTC Time: %2d:%2d", &hour, &minute), 2) << lines[2];
    EXPECT_EQ(lines[3], "Korax3300Driver.dll 6.30.12335");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "hello 7");
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    EXPECT_EQ(log.find("\n", 0) , log.find("\r\n") + 1);  // the first LF follows a CR
    EXPECT_EQ(LogCurrentPath(), (fs::path(folder_) / "Korax3300Driver0.log").string());
}

// An entry keeps at most 499 bytes of text before its line end. A bare LF becomes CR LF, an
// existing CR LF is left as it is, and a text that already ends in one gets no second.
TEST_F(DriverLogTest, LinesEndInCrLfAndLongTextsAreCut) {
    struct {
        std::string text, written;
    } cases[] = {
        {"plain", "plain\r\n"},
        {"two\nlines", "two\r\nlines\r\n"},
        {"already\r\ncrlf\r\n", "already\r\ncrlf\r\n"},
        {"\nleading", "\r\nleading\r\n"},
        {"", "\r\n"},
        {std::string(600, 'a'), std::string(499, 'a') + "\r\n"},
        // 498 bytes, then a 3-byte character that does not fit: cut before it, not inside.
        {std::string(498, 'b') + "\xE2\x82\xAC", std::string(498, 'b') + "\r\n"},
    };
    // The first entry also writes the start block. Doing it here lets every case compare just the
    // bytes it adds.
    LogEntry("%s", "start");
    size_t offset = Read(0).size();
    for (auto& c : cases) {
        LogEntry("%s", c.text.c_str());
        std::string log = Read(0);
        EXPECT_EQ(log.substr(offset), c.written) << c.text.substr(0, 20);
        offset = log.size();
    }
}

// File 0 has 2000 bytes to go, and each entry takes 452, so the ten entries must cross the limit.
// File 1 is then emptied and takes over under the next number.
TEST_F(DriverLogTest, TurnsOverPast2000000BytesAndContinuesTheLargerNumberAfterARestart) {
    WriteLog(0, "----- Log Started -----\r\n", 1998000);
    WriteLog(1, "old contents of file one\r\n", 100);
    std::string entry(450, 'e');
    for (int i = 0; i < 10; ++i) LogEntry("%s", entry.c_str());
    std::string one = Read(1);
    ASSERT_EQ(one.rfind("----- Log Continued 1 -----\r\nUTC Date: ", 0), 0u) << one.substr(0, 80);
    EXPECT_EQ(one.find("old contents"), std::string::npos);
    EXPECT_NE(one.find("\r\n\r\n\r\n\r\n" + entry), std::string::npos);  // three empty lines, then entries
    // The limit is checked around whole entries, so the file may pass it by about one entry but
    // not by more.
    EXPECT_LE(Read(0).size(), 2000000u + 600);

    LogClose();
    EXPECT_NE(Read(1).find("----- Log Closed -----\r\n\r\n\r\n"), std::string::npos);
    // Acts as a restart of the driver: the choice of the file now rests on the first lines found
    // on disk. File 1 carries the number 1 and file 0 none, so writing goes on at the end of file
    // 1.
    LogReset(module_, folder_);
    LogEntry("after restart");
    std::string again = Read(1);
    EXPECT_EQ(again.rfind("----- Log Continued 1 -----", 0), 0u);
    EXPECT_NE(again.find("----- Log Started -----\r\n"), std::string::npos);
    EXPECT_NE(again.find("after restart\r\n"), std::string::npos);
    EXPECT_EQ(Read(0).find("after restart"), std::string::npos);
}

// File 1 has the larger number, 41, and would be continued, but only 500 bytes are left in it. The
// log moves to file 0 with number 42, and the start block goes there too.
TEST_F(DriverLogTest, AFileFoundNearlyFullIsTurnedOverBeforeTheStartBlock) {
    WriteLog(0, "----- Log Started -----\r\n", 1000);
    WriteLog(1, "----- Log Continued 41 -----\r\n", 1999500);
    LogEntry("x");
    std::string zero = Read(0);
    EXPECT_EQ(zero.rfind("----- Log Continued 42 -----", 0), 0u) << zero.substr(0, 60);
    EXPECT_NE(zero.find("----- Log Started -----\r\n"), std::string::npos);
}

// Neither first line has a number to decide by, so the lower file wins.
TEST_F(DriverLogTest, OnATieFileZeroIsContinued) {
    WriteLog(0, "----- Log Started -----\r\n", 0);
    WriteLog(1, "----- Log Started -----\r\n", 0);
    LogEntry("tie");
    EXPECT_NE(Read(0).find("tie\r\n"), std::string::npos);
    EXPECT_EQ(Read(1).find("tie"), std::string::npos);
}

// Twenty bytes at 16 a line make two lines, which need their numbers to be told apart; three bytes
// make one. Every byte is followed by a blank, the last one too.
TEST_F(DriverLogTest, HexDumpLinesArePrefixedOnlyWhenThereIsMoreThanOne) {
    std::vector<uint8_t> three = {0x01, 0x0A, 0xFF};
    LogHexDump(three, 16);
    std::vector<uint8_t> many(20, 0xAB);
    LogHexDump(many, 16);
    std::string log = Read(0);
    EXPECT_NE(log.find("\r\n01 0A FF \r\n"), std::string::npos);
    EXPECT_NE(log.find("\r\n  0: AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB \r\n  1: AB AB AB AB \r\n"),
              std::string::npos);
}

// The values follow the parameter types of TestMsg in StandardDefinitions, except that "Unknown"
// gets none. A change to either list must be made in both, or the traces read the wrong bytes.
HeaderBlock TestMessage(int32_t mode) {
    CMessage m(0x1234);
    m.AddInt(5);
    m.AddDouble(2.5);
    m.AddString(u"hi");
    m.AddBool(true);
    m.AddCharArray(std::vector<uint8_t>{0x01, 0x0A, 0xFF});
    m.AddInt(mode);
    m.AddInt(-3);
    return m.Block();
}

// The log was reset before this file existed, so the definitions must be read no earlier than the
// first trace. The enumeration prints the name that belongs to the value, and a value without one,
// such as 7, as ?Mode(7)?. Without the full flag only the label and the name are written.
TEST_F(DriverLogTest, TracesMessagesByTheirDefinitions) {
    WriteDefinitions(StandardDefinitions());
    struct {
        const char* label;
        int32_t mode;
        bool full;
        std::string text;
    } cases[] = {
        // Unknown type "Unknown" is left out, so the last int follows the enumeration.
        {"Rcv:", 1, true, "Rcv: TestMsg (5, 2.500000, \"hi\", TRUE, [010AFF], On, -3)"},
        {"Rcv:", 7, true, "Rcv: TestMsg (5, 2.500000, \"hi\", TRUE, [010AFF], ?Mode(7)?, -3)"},
        {"Rcv:", 1, false, "Rcv: TestMsg"},
        {nullptr, 0, true, "TestMsg (5, 2.500000, \"hi\", TRUE, [010AFF], Off, -3)"},
    };
    for (auto& c : cases) {
        LogTrace(c.label, TestMessage(c.mode), c.full);
        std::vector<std::string> lines = Lines(Read(0));
        EXPECT_TRUE(IsTrace(lines.back(), c.text)) << c.text << "\n" << lines.back();
    }
}

// A full trace gives one line of text and 16 lines of 16 bytes, so the dump covers the first 256
// bytes of the message.
TEST_F(DriverLogTest, AnUnknownMessageIsDumped) {
    WriteDefinitions(StandardDefinitions());
    CMessage m(0x0777);
    LogTrace("Rcv:", m.Block(), true);
    std::vector<std::string> lines = Lines(Read(0));
    ASSERT_GE(lines.size(), 17u);
    // Counted from the end, because the start block stands in front.
    size_t at = lines.size() - 17;
    EXPECT_TRUE(IsTrace(lines[at], "Rcv: (message not in VortaMessage.ini)")) << lines[at];
    EXPECT_EQ(lines[at + 1].substr(0, 17), "  0: 00 00 07 77 ");
    const char* digits = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) EXPECT_EQ(lines[at + 1 + i].substr(0, 5), std::string("  ") + digits[i] + ": ");

    // The short form dumps only the first 16 bytes. That is a single line and so has no number.
    LogTrace(nullptr, m.Block(), false);
    lines = Lines(Read(0));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(IsTrace(lines[lines.size() - 2], "(message not in VortaMessage.ini)"));
    EXPECT_EQ(lines.back(), "00 00 07 77 00 00 00 00 00 00 00 00 00 00 00 00 ");
}

// The third string is the password. The tests rely on its place, both in the message and at the
// fixed offset 252.
HeaderBlock LogOnMessage() {
    CMessage m(kCodeLogOn);
    m.AddString(u"Upgrader");
    m.AddString(u"WS-17");
    m.AddString(u"quilt7182");
    m.AddString(u"Korax3300");
    return m.Block();
}

// The password has two ways into the log, as a printed parameter and as raw bytes in a dump, and
// the masking has to cover both.
TEST_F(DriverLogTest, TheLogOnPasswordIsNeverWritten) {
    // Traced by its definition, and, in a second folder without definitions, dumped.
    WriteDefinitions(StandardDefinitions());
    LogTrace("TimeOut on reply to:", LogOnMessage(), true);
    std::string log = Read(0);
    EXPECT_NE(log.find("LogOn (\"Upgrader\", \"WS-17\", \"********\", \"Korax3300\")"), std::string::npos) << log;
    EXPECT_EQ(log.find("quilt"), std::string::npos);

    // This file has no definition for the message, which forces the dump. The reset is needed so
    // that the definitions already loaded are given up and the new file is read.
    WriteDefinitions(DefinitionFile({Message(1, "Other", {})}));
    LogReset(module_, folder_);
    LogTrace("TimeOut on reply to:", LogOnMessage(), true);
    log = Read(0);
    // The password's units start at offset 252: in the dump's last line, masked.
    EXPECT_NE(log.find("  F: 00 00 00 00 00 00 00 00 00 00 00 09 2A 00 2A 00 \r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("71 00 75 00"), std::string::npos);  // "qu"

    HeaderBlock masked = MaskSecrets(LogOnMessage());
    std::u16string units;
    // The units lie in the message with the low byte first, so each is read from its own pair of
    // bytes.
    for (int i = 0; i < 9; ++i) units.push_back(char16_t(GetLE16(masked.data() + 252 + 2 * i)));
    // The length is given because the string would otherwise stop at the zero, and the zero after
    // the eight asterisks is part of what is checked.
    EXPECT_EQ(units, std::u16string(u"********\0", 9));
    // A message that carries no password must come back unchanged, byte for byte.
    EXPECT_EQ(MaskSecrets(TestMessage(1)), TestMessage(1));
}

// A missing definition file is reported in the log, and the traces themselves are dropped. They
// are not treated as unknown messages, which would fill the log with dumps.
TEST_F(DriverLogTest, WithoutADefinitionFileTracesWriteNothing) {
    LogTrace("Rcv:", TestMessage(1), true);
    LogTrace("Rcv:", TestMessage(1), true);
    std::string log = Read(0);
    EXPECT_NE(log.find("Message tracing is off: cannot open"), std::string::npos);
    EXPECT_EQ(log.find("TestMsg"), std::string::npos);
    EXPECT_EQ(log.find("not in"), std::string::npos);
}

// The reader keeps what it could read and warns about the rest. It refuses a file only when the
// root itself cannot be recognised.
TEST(MessageDefinitions, DamagedFilesAreReadUpToTheDamage) {
    auto good = StandardDefinitions();
    struct Case {
        const char* damage;
        std::function<void(std::vector<uint8_t>&)> apply;
        bool loads;
        // Counts all the messages kept, including the one whose code is already taken, so an
        // undamaged file gives 3.
        size_t messages;
        const char* warning;
    };
    // Offsets in the standard file: root header 0..7, the first enumeration starts at 8.
    auto nodeStart = [&](int n) {
        size_t pos = 8;
        // A node's end is the start of the next one. The walk uses the undamaged bytes, so the
        // offsets stay right whatever a case has done to its copy.
        for (int i = 0; i < n; ++i) pos = GetLE32(good.data() + pos + 4);
        return pos;
    };
    // A bad end hides all that follows it: damage to node 3 leaves one message, damage to node 2
    // none. A bad name length, at 12 after the 8-byte header and the 4-byte code, costs only its
    // own message, since the end still leads to the next. The 34 bytes are the fields of TestMsg,
    // 4 + 12 + 9 + 4 + 5, so the last case hits the end of its first parameter and all three
    // messages stay.
    const Case cases[] = {
        {"none", [](auto&) {}, true, 3, nullptr},
        {"not a definition file", [](auto& f) { f[0] = 'X'; }, false, 0, nullptr},
        {"too short for a root", [](auto& f) { f.resize(6); }, false, 0, nullptr},
        {"the root ends past the file", [](auto& f) { PutLE32(f.data() + 4, 0x7FFFFFFF); }, true, 3,
         "past the end of the file"},
        {"a message ends before its own header",
         [&](auto& f) { PutLE32(f.data() + nodeStart(3) + 4, uint32_t(nodeStart(3))); }, true, 1, "outside"},
        {"a node points past its parent",
         [&](auto& f) { PutLE32(f.data() + nodeStart(2) + 4, 0xFFFFFF00); }, true, 0, "outside"},
        {"a name runs past its node",
         [&](auto& f) { PutLE32(f.data() + nodeStart(3) + 12, 0x7FFFFFFF); }, true, 2, "running past its end"},
        {"a parameter node points backwards",
         [&](auto& f) { PutLE32(f.data() + nodeStart(2) + 8 + 34 + 4, 3); }, true, 3, "outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        // Each case works on a fresh copy, so the damage does not add up.
        std::vector<uint8_t> file = good;
        c.apply(file);
        CMessageDefinitions defs;
        std::string why;
        std::vector<std::string> warnings;
        EXPECT_EQ(defs.Parse(file, &why, &warnings), c.loads) << why;
        if (!c.loads) continue;
        EXPECT_EQ(defs.Messages().size(), c.messages);
        if (c.warning) {
            ASSERT_FALSE(warnings.empty());
            // The first warning is the one checked, since it names the damage itself.
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

// The names are written in a different case from their definitions, and what is found carries the
// name as defined: "MODE" gives "Mode".
TEST(MessageDefinitions, TypesAreFoundWithoutRegardToCaseAndBoolStaysBuiltIn) {
    CMessageDefinitions defs;
    std::string why;
    // The enumeration called BOOL comes before the message, so it would be found first if it could
    // replace the built-in type. The null pointer shows that a caller may do without the warnings.
    ASSERT_TRUE(defs.Parse(DefinitionFile({Enum("BOOL", {{"Yes", 1}}), Enum("Mode", {{"A", 1}}),
                                           Message(1, "M", {"lpwstr", "MODE", "bool"})}),
                           &why, nullptr));
    ASSERT_EQ(defs.Messages().size(), 1u);
    auto& p = defs.Messages()[0].parameters;
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0]->Name(), "LPWSTR");
    EXPECT_EQ(p[1]->Name(), "Mode");
    // The name would not settle this, because the enumeration is called BOOL as well; only the
    // class tells the two apart.
    EXPECT_NE(dynamic_cast<const CTypeDefBool*>(p[2]), nullptr);
    EXPECT_EQ(defs.Find(1)->name, "M");
    EXPECT_EQ(defs.Find(2), nullptr);
}

}  // namespace
}  // namespace korax3300
