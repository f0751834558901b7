// The message definition file shipped beside the driver (Korax3300Messages.ini, written at build
// time from automation/messages): it names every message the mainframe layer sends and
// receives, and a receive trace with it reads as names and values (an error reply with the
// mainframe's text), the log-on password masked.
#include "acquisition/channel.h"
#include "acquisition/recorder.h"
#include "mainframe/mainframe.h"
#include "transport/driver_log.h"
#include "transport/message.h"
#include "transport/message_definitions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korax3300 {
namespace {

namespace fs = std::filesystem;

// Loads the built definition file and checks it twice: once as data, by looking up a list of
// message codes, and once through the log, by tracing two messages and reading the text back. The
// second test fills messages by hand and passes their blocks to the tracer, so no connection is
// needed. The log has to be reset to a folder before tracing and closed before its file is read.
const std::string kFile = std::string(KORAX3300_LIBRARY_FOLDER) + "/Korax3300Messages.ini";

TEST(MessageFile, NamesEveryMessageTheDriverSendsAndReceives) {
    CMessageDefinitions defs;
    std::string why;
    std::vector<std::string> warnings;
    ASSERT_TRUE(defs.Load(kFile, &why, &warnings)) << why;
    // A file that loads with warnings fails too, so an entry the loader complains about is noticed
    // here.
    EXPECT_TRUE(warnings.empty());
    const uint32_t codes[] = {
        kCodeClose, mainframe_codes::kLogOn, mainframe_codes::kLogOnConfirmed, mainframe_codes::kLogOff,
        mainframe_codes::kReboot, mainframe_codes::kImageBlock, mainframe_codes::kCompletion,
        settings_codes::kReadInfo, settings_codes::kWriteInfo, settings_codes::kReadTrigger,
        settings_codes::kWriteTrigger, settings_codes::kStatus, kCodeNotification,
        recorder_codes::kGetSweep, recorder_codes::kAcquisitionState, recorder_codes::kTriggerState,
        recorder_codes::kSetSweep, recorder_codes::kSetTimebase, recorder_codes::kGetTimebase,
        recorder_codes::kSetExternalTrigger, recorder_codes::kTriggerStatus, recorder_codes::kSetStorage,
        recorder_codes::kGetCalibrationInfo, recorder_codes::kSetCalibrationInfo,
        uint32_t(VortaAcquisitionCommand_Run), uint32_t(VortaAcquisitionCommand_Stop),
        uint32_t(VortaAcquisitionCommand_Abort), uint32_t(VortaAcquisitionCommand_Pause),
        uint32_t(VortaAcquisitionCommand_ManualTrigger),
        channel_codes::kGetCommon, channel_codes::kSetCommon, channel_codes::kGetCoupling,
        channel_codes::kSetCoupling, channel_codes::kGetRange, channel_codes::kSetRange, channel_codes::kGetFilter,
        channel_codes::kSetFilter, channel_codes::kGetTrigger, channel_codes::kSetTrigger,
        channel_codes::kGetCalInfo, channel_codes::kSetCalInfo, channel_codes::kGetCalValue,
        channel_codes::kSetCalValue, channel_codes::kSetCalMode, channel_codes::kGetCalMode, channel_codes::kGetInfo,
        channel_codes::kSetInfo, channel_codes::kGetPower, channel_codes::kSetPower, channel_codes::kScaling,
        channel_codes::kSamples,
    };
    // EXPECT rather than ASSERT lets the loop go on, so one run reports all missing codes, in hex.
    for (uint32_t code : codes) EXPECT_NE(defs.Find(code), nullptr) << std::hex << code;
}

TEST(MessageFile, TracesReadAsNamesAndValuesWithoutThePassword) {
    char tmpl[] = "/tmp/message-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    // The tracer finds the definitions beside the driver library.
    LogReset(std::string(KORAX3300_LIBRARY_FOLDER) + "/libKorax3300Driver.so", (root / "log").string());
    CMessage trigger(settings_codes::kReadTrigger);
    for (int v : {0, 2, 0, 1, 0, 4, 0, 9, 0}) trigger.AddInt(v);
    LogTrace("Rcv:", trigger.Block(), true);
    CMessage logOn(mainframe_codes::kLogOn);
    for (const char16_t* s : {u"Upgrader", u"Bench", u"quilt7182", u"Korax3300"}) logOn.AddString(s);
    LogTrace("TimeOut on reply to:", logOn.Block(), true);
    CMessage refused(0x4003);
    refused.AddInt(int32_t(mainframe_codes::kLogOn));
    refused.AddString(u"user refused");
    LogTrace("Rcv:", refused.Block(), true);
    LogClose();
    std::ifstream in(root / "log" / "Korax3300Driver0.log", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    std::string text = log.str();
    EXPECT_NE(text.find(" Rcv: TriggerSettings (0, FallingEdge, 0, HighLevel, 0, AcqState_LowLevel, 0, "
                        "?QualifierInMode(9)?, 0)\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("TimeOut on reply to: LogOn (\"Upgrader\", \"Bench\", \"********\", \"Korax3300\")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" Rcv: ErrorRefused (4188, \"user refused\")\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("quilt7182"), std::string::npos);
    LogReset("", "");
    fs::remove_all(root);
}

}  // namespace
}  // namespace korax3300
