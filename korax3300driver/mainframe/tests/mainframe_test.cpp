// The mainframe model against a scripted mainframe that records every message it gets, where the
// byte-exact shape of what the driver sends matters: the image blocks and their offsets, the
// completion messages, a log-on the mainframe does not confirm, the status reply's blocks, and
// the information XML with texts that need escaping.
#include "scripted_mainframe.h"

#include "mainframe/mainframe.h"
#include "transport/driver_errors.h"
#include "transport/driver_log.h"
#include "transport/usb_device_list.h"

#include <comrt/bstr.h>
#include <comrt/memstream.h>
#include <comrt/safearray.h>

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace korax3300 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Request;
using testing::ScriptedMainframe;

// kReadInfo and kStatus repeat values of settings_codes. They must stay equal to what the driver
// sends: the scripted device picks its answer by them and Received() filters by them.
constexpr uint32_t kLogOn = 0x105C, kLogOnConfirmed = 0x306E, kReadInfo = 0x1089, kStatus = 0x1090,
                   kImageBlock = 0x1075, kCompletion = 0x4075, kLogOff = 0x107D;

// Writes a settings reply of four strings with conflicts 0 (the information settings).
void InfoReply(HeaderBlock& h, const std::u16string (&texts)[4]) {
    // The four texts start at parameter bytes 4, 74, 144 and 214. Nothing checks lengths here, and
    // a text of more than 32 units would run past its 66 bytes.
    size_t at = offsets::kParameters + 4;  // the leading integer stays 0
    for (const std::u16string& t : texts) {
        // The announced length is made odd: 10 units are announced as 11, while 9 stay 9.
        PutBE16(h.data() + at, uint16_t(t.size() | 1));
        // The length is big-endian but the text units are little-endian, so the two Put calls must
        // not be unified.
        for (size_t i = 0; i < t.size(); ++i) PutLE16(h.data() + at + 2 + 2 * i, t[i]);
        // 2 bytes of length and 64 of text, then 4 bytes this reply leaves untouched.
        at += 66 + 4;
    }
}

// Writes big-endian 32-bit integers one after another from the start of the parameters; negative
// values go as two's complement. The caller must keep the list short enough for the block.
void PutInts(HeaderBlock& h, const std::vector<int32_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) PutBE32(h.data() + offsets::kParameters + 4 * i, uint32_t(values[i]));
}

// A receiver that keeps the last temperature and fan events.
struct StatusReceiver : CMainframeEventReceiver {
    // Guards the fields below. The overrides take it, and so does the test when it reads, so a
    // test must not hold it while it asks for a status.
    std::mutex mutex;
    std::vector<double> temps;
    std::vector<LONG> fanIds, fanSpeeds;
    // Counted so that a test can tell an event that repeats the old values from no event at all.
    int temperatureEvents = 0, fanEvents = 0;

    // Copies a one-dimensional SAFEARRAY; anything that is not an array gives an empty vector. T
    // must match the array's element type, since the data pointer is simply reinterpreted.
    template <class T>
    static std::vector<T> Values(const VARIANT& v) {
        std::vector<T> out;
        if (!(v.vt & VT_ARRAY) || !v.parray) return out;
        T* data = nullptr;
        SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&data));
        out.assign(data, data + v.parray->rgsabound[0].cElements);
        // Access locks the array, and a locked array cannot be destroyed by its owner, so the copy
        // is finished and the lock given back before returning.
        SafeArrayUnaccessData(v.parray);
        return out;
    }
    void TemperatureUpdate(LONG, const VARIANT&, const VARIANT&, const VARIANT& current, const VARIANT&,
                           const VARIANT&, const VARIANT&) override {
        std::lock_guard lock(mutex);
        temps = Values<double>(current);
        ++temperatureEvents;
    }
    void FanInfoUpdate(LONG, const VARIANT& ids, const VARIANT& speeds, const VARIANT&, const VARIANT&) override {
        std::lock_guard lock(mutex);
        fanIds = Values<LONG>(ids);
        fanSpeeds = Values<LONG>(speeds);
        ++fanEvents;
    }
};

// Gives a test its own directory, device list and scripted device. A test calls StartDevice, then
// Connect, and only then Load, because Load uses the mainframe_ that Connect sets.
class MainframeModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mainframe-model-XXXXXX";
        // mkdtemp writes the final name over the six X's, so the template has to be a writable
        // array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        bus_ = (root_ / "bus").string();
        fs::create_directories(bus_);
        // Replace sets exactly 0700, whatever the process's umask left on the new directory.
        fs::permissions(bus_, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(root_ / "lock");
        setenv("KORAX3300_USB", "simbus", 1);
        setenv("KORAX3300_SIMBUS", bus_.c_str(), 1);
        setenv("KORAX_LOCK_DIR", (root_ / "lock").c_str(), 1);
        setenv("COMRT_REGISTRY", (root_ / "registry").c_str(), 1);
        LogReset((root_ / "lib" / "libKorax3300Driver.so").string(), (root_ / "log").string());
        list_ = CUSBDeviceList::Load();
        ASSERT_TRUE(list_->EnsureKitInitialised());
    }
    // The order matters: the mainframe logs off and is released while the device can still answer,
    // then the device goes, then the list, and the directory is removed last. A test that never
    // called Connect has no mainframe_ to release.
    void TearDown() override {
        if (mainframe_) {
            mainframe_->LogOff(true);
            mainframe_->Release();
        }
        device_.reset();
        CUSBDeviceList::Unload();
        LogClose();
        LogReset("", "");
        fs::remove_all(root_);
    }

    // A mainframe that confirms the log-on, answers the information request with `info`, the
    // image blocks with `takes` (the last number repeating) and everything else with an empty
    // reply of the request's code; `onRequest` may answer first (returning true).
    void StartDevice(std::function<bool(const Request&, ScriptedMainframe&)> onRequest = {}) {
        device_ = std::make_unique<ScriptedMainframe>(
            bus_, "IES7654321", ScriptedMainframe::Options{.serial = "IES7654321"},
            [this, onRequest](const Request& r, ScriptedMainframe& d) {
                if (onRequest && onRequest(r, d)) return;
                if (r.ReplyRoute().Hops()[0].type == 0) return;  // sent without waiting
                switch (r.Code()) {
                case kLogOn: d.Reply(r, kLogOnConfirmed); return;
                case kReadInfo: d.Reply(r, kReadInfo, [this](HeaderBlock& h) { InfoReply(h, info_); }); return;
                case kImageBlock: {
                    // Numbers the block from 0 since the test last reset blocks_. With takes_
                    // {392, 392, 100}, the fourth block has n = 3, which min brings back to index
                    // 2, so it is answered with 100. takes_ has no lock and is changed only
                    // between loads.
                    size_t n = blocks_.fetch_add(1);
                    int32_t take = takes_.empty() ? 392 : takes_[std::min(n, takes_.size() - 1)];
                    d.Reply(r, kImageBlock, [take](HeaderBlock& h) { PutInts(h, {take, 0}); });
                    return;
                }
                default: d.Reply(r, r.Code()); return;
                }
            });
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            {
                // The list lock ends with this inner block, so it is not held during the sleep and
                // the device can be entered in the list.
                auto lock = list_->LockList();
                if (!list_->Attached().empty()) return;
            }
            std::this_thread::sleep_for(5ms);
        }
        // FAIL returns from this function only; the calling test runs on to its own check of
        // Connect.
        FAIL() << "the scripted mainframe did not attach";
    }
    // The reference obtained here stays in mainframe_ until TearDown releases it. A second call in
    // one test would overwrite the pointer without releasing the first reference.
    HRESULT Connect() {
        mainframe_ = CMainframe::GetOrCreateMainframe("IES7654321");
        return mainframe_->LogOn(8, "IES7654321", u"", u"", u"");
    }
    // The device keeps what it received since it started, so a test with several cases notes the
    // count beforehand and looks only at what was added.
    std::vector<Request> Received(uint32_t code) {
        std::vector<Request> out;
        for (const Request& r : device_->Received())
            if (r.Code() == code) out.push_back(r);
        return out;
    }
    HRESULT Load(const std::vector<uint8_t>& image) {
        ComPtr<IStream> stream;
        EXPECT_EQ(comrt::CreateMemoryStream(image, stream.GetAddressOf()), S_OK);
        return mainframe_->LoadModuleImage(stream.Get());
    }

    fs::path root_;
    std::string bus_;
    CUSBDeviceList* list_ = nullptr;
    std::unique_ptr<ScriptedMainframe> device_;
    CMainframe* mainframe_ = nullptr;
    // In the order InfoReply writes them. The information XML shows entry 2 as Type and at the
    // head of PhysicalName, and entry 3 as FirmwareVersion.
    std::u16string info_[4] = {u"ignored", u"IES7654321", u"KORAX3300", u"2.10.00100"};
    std::vector<int32_t> takes_;
    std::atomic<size_t> blocks_{0};
};

// A pattern starting 7, 20, 33 that repeats only after 256 bytes. Bytes 392 apart therefore
// differ, and a block sent from a wrong offset shows up unless the error is a multiple of 256.
std::vector<uint8_t> Image(size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 13 + 7);
    return image;
}

// The next block must start at the sum of the counts taken so far. With {392, 392, 100} the third
// block, at 784, is taken up to 884; the repeated 100 leads to 984, and the 16 bytes left there
// fit in the fifth block.
TEST_F(MainframeModelTest, ImageBlocksStartWhereTheMainframeStoppedTakingBytesAndNoByteIsLost) {
    struct Case {
        const char* what;
        size_t size;
        std::vector<int32_t> takes;
        std::vector<size_t> offsets;
    } cases[] = {
        {"784 bytes: two whole blocks", 784, {}, {0, 392}},
        {"1000 bytes: the last block carries 216 image bytes", 1000, {}, {0, 392, 784}},
        {"fewer bytes taken: the next block overlaps", 1000, {300}, {0, 300, 600, 900}},
        {"the last block taken short: the rest is sent again", 1000, {392, 392, 100}, {0, 392, 784, 884, 984}},
        {"one byte", 1, {}, {0}},
    };
    StartDevice();
    ASSERT_EQ(Connect(), S_OK);
    for (const Case& c : cases) {
        size_t before = Received(kImageBlock).size();
        takes_ = c.takes;
        blocks_ = 0;
        std::vector<uint8_t> image = Image(c.size);
        ASSERT_EQ(Load(image), S_OK) << c.what;
        std::vector<Request> blocks = Received(kImageBlock);
        blocks.erase(blocks.begin(), blocks.begin() + ptrdiff_t(before));
        ASSERT_EQ(blocks.size(), c.offsets.size()) << c.what;
        std::vector<uint8_t> assembled;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const uint8_t* p = blocks[i].header.data() + offsets::kParameters;
            ASSERT_EQ(GetBE16(p), 392) << c.what << ": every block is a full 392 bytes";
            size_t offset = c.offsets[i];
            for (size_t k = 0; k < 392; ++k) {
                // Past the end of the image the block must be zeros: at offset 784 of 1000 bytes,
                // 216 come from the image and 176 are padding.
                uint8_t expected = offset + k < image.size() ? image[offset + k] : 0;
                ASSERT_EQ(p[2 + k], expected) << c.what << ": block " << i << " byte " << k;
            }
            int32_t take = c.takes.empty() ? 392 : c.takes[std::min(i, c.takes.size() - 1)];
            // Rebuilds the image from the bytes the device said it took. An offset beyond what was
            // taken would leave a gap of zeros here, and the final comparison would fail.
            assembled.resize(offset);
            assembled.insert(assembled.end(), p + 2, p + 2 + take);
        }
        // The last count can include padding, as in 784 + 392 = 1176 for an image of 1000 bytes.
        assembled.resize(std::min(assembled.size(), image.size()));
        EXPECT_EQ(assembled, image) << c.what << ": what the mainframe took is the image";
    }
}

TEST_F(MainframeModelTest, CompletionRisesInStepsAndStaysBelowAHundred) {
    StartDevice();
    ASSERT_EQ(Connect(), S_OK);
    // 300 whole blocks, so there are far more blocks than completion steps.
    ASSERT_EQ(Load(Image(392 * 300)), S_OK);
    ASSERT_TRUE(device_->WaitReceived(device_->Received().size()));
    std::vector<int32_t> values;
    for (const Request& r : Received(kCompletion)) values.push_back(int32_t(GetBE32(r.header.data() + offsets::kParameters)));
    ASSERT_FALSE(values.empty());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], int32_t(i + 1)) << "one step at a time";
    EXPECT_LT(values.back(), 100);
    EXPECT_GT(values.back(), 90) << "the steps spread over the whole image";
    EXPECT_EQ(mainframe_->Completion(), values.back());

    // The completion step: only upwards, never to 100.
    struct Step {
        LONG value;
        LONG after;
    } steps[] = {{values.back() - 10, values.back()}, {100, values.back()}, {99, 99}, {120, 99}};
    // The steps build on each other, so their order counts: the lower value and 100 change
    // nothing, 99 is accepted, and 120 leaves 99. A refused value still returns S_OK.
    for (const Step& s : steps) {
        EXPECT_EQ(mainframe_->SetCompletion(s.value), S_OK);
        EXPECT_EQ(mainframe_->Completion(), s.after) << s.value;
    }
}

// 600 bytes need two full blocks. Ten blocks without a byte taken end the load, while nine are
// tolerated and two more finish it, making 11. All cases share one log-on, so a failed load must
// leave the connection usable for the next.
TEST_F(MainframeModelTest, BadBlockRepliesEndTheLoadWithAFailure) {
    struct Case {
        const char* what;
        std::vector<int32_t> takes;
        HRESULT result;
        size_t blocks;
    } cases[] = {
        {"no byte taken, ever: bounded", {0}, KORAX_E_IMAGE_NOT_TAKEN, 10},
        {"more taken than sent", {392, 500}, E_FAIL, 2},
        {"a negative count", {-4}, E_FAIL, 1},
        {"nine fruitless blocks, then progress", {0, 0, 0, 0, 0, 0, 0, 0, 0, 392}, S_OK, 11},
    };
    StartDevice();
    ASSERT_EQ(Connect(), S_OK);
    for (const Case& c : cases) {
        size_t before = Received(kImageBlock).size();
        takes_ = c.takes;
        blocks_ = 0;
        EXPECT_EQ(Load(Image(600)), c.result) << c.what;
        EXPECT_EQ(Received(kImageBlock).size() - before, c.blocks) << c.what;
    }
}

TEST_F(MainframeModelTest, ALogOnTheMainframeDoesNotConfirmFailsAndLeavesNoLink) {
    std::atomic<uint32_t> answer{0x1234};
    StartDevice([&answer](const Request& r, ScriptedMainframe& d) {
        // Returning false hands other requests, the log-off among them, to the fixture's usual
        // answers.
        if (r.Code() != kLogOn) return false;
        d.Reply(r, answer.load());
        return true;
    });
    struct Case {
        uint32_t reply;
        HRESULT result;
    } cases[] = {{0x1234, KORAX_E_LOGON_UNCONFIRMED}, {0x105C, KORAX_E_LOGON_UNCONFIRMED}, {0x4003, HRESULT(0x81004003)}};
    // An unknown code and an echo of the request's own code both count as unconfirmed. 0x4003 is
    // reported as a failure of its own, with the reply code in the low 16 bits of the result.
    for (const Case& c : cases) {
        answer = c.reply;
        // Each round holds its own reference and leaves mainframe_ null, so TearDown does not
        // release it again.
        CMainframe* m = CMainframe::GetOrCreateMainframe("IES7654321");
        size_t logOffs = Received(kLogOff).size();
        EXPECT_EQ(m->LogOn(8, "IES7654321", u"Upgrader", u"Bench", u"pw"), c.result) << std::hex << c.reply;
        EXPECT_FALSE(m->IsLoggedOn());
        EXPECT_FALSE(m->LinkObject().IsConnected());
        EXPECT_EQ(Received(kLogOff).size(), logOffs + 1) << "logged off while the link was up";
        EXPECT_TRUE(m->HolderWorkstation().empty()) << "whoever failed to log on holds nothing";
        m->Release();
    }
}

TEST_F(MainframeModelTest, StatusReplyBecomesTemperatureAndFanEvents) {
    std::vector<int32_t> status;
    std::mutex statusMutex;
    StartDevice([&](const Request& r, ScriptedMainframe& d) {
        if (r.Code() != kStatus) return false;
        std::lock_guard lock(statusMutex);
        d.Reply(r, kStatus, [&status](HeaderBlock& h) { PutInts(h, status); });
        return true;
    });
    ASSERT_EQ(Connect(), S_OK);
    StatusReceiver events;
    mainframe_->AddReceiver(&events);
    // Builds the sensor part: the count, then three integers per sensor. Temps({-3, -7}) gives {2,
    // 1, 1, -3, 2, 1, -7}.
    auto Temps = [](std::vector<int32_t> degrees) {
        std::vector<int32_t> v{int32_t(degrees.size())};
        for (size_t i = 0; i < degrees.size(); ++i) v.insert(v.end(), {int32_t(i + 1), 1, degrees[i]});
        return v;
    };
    // With five sensors, 41 is the highest of the first four and 50 is the fifth. Below zero the
    // highest stays 0, so -3 and -7 give {0, 0}. In the fan case, the sensor count 0 and fan count
    // 2 are followed by four integers per fan; the second of them, 100, becomes speed 5040.
    struct Case {
        const char* what;
        std::vector<int32_t> reply;
        std::vector<double> temps;  // empty: no temperature event
        std::vector<LONG> speeds;   // empty: no fan event
    } cases[] = {
        {"five sensors: the highest of the others and the fifth", Temps({30, 41, 35, 38, 50}), {41, 50}, {}},
        {"fewer than five: the second is 0", Temps({-3, -7}), {0, 0}, {}},
        {"no sensors, two fans", {0, 2, 1, 100, 0, 0, 2, 0, 0, 0}, {}, {5040, 0}},
        {"a count past the message", {1000}, {}, {}},
        {"a negative fan count", {0, -1}, {}, {}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(statusMutex);
            status = c.reply;
        }
        int temperatureEvents, fanEvents;
        {
            // The lock is dropped before RequestStatus, because the receiver's overrides take the
            // same mutex.
            std::lock_guard lock(events.mutex);
            temperatureEvents = events.temperatureEvents;
            fanEvents = events.fanEvents;
        }
        // Replies with impossible counts must also return S_OK; they just raise no event. The
        // counters are read straight afterwards without waiting, so the events have to be
        // delivered before this call returns.
        ASSERT_EQ(mainframe_->RequestStatus(), S_OK) << c.what;
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.temperatureEvents, temperatureEvents + (c.temps.empty() ? 0 : 1)) << c.what;
        EXPECT_EQ(events.fanEvents, fanEvents + (c.speeds.empty() ? 0 : 1)) << c.what;
        if (!c.temps.empty()) {
            EXPECT_EQ(events.temps, c.temps) << c.what;
        }
        if (!c.speeds.empty()) {
            EXPECT_EQ(events.fanSpeeds, c.speeds) << c.what;
        }
    }
    // The receiver is a local object and TearDown still uses the mainframe, so it is removed
    // before it goes out of scope.
    mainframe_->RemoveReceiver(&events);
}

TEST_F(MainframeModelTest, InformationXmlEscapesWhatTheMainframeReports) {
    // Holds all five characters that XML escapes. It must be set before Connect, so that the
    // log-on already meets it.
    info_[2] = u"K<3&\"3'>";
    StartDevice();
    ASSERT_EQ(Connect(), S_OK);
    comrt::BStr xml;
    ASSERT_EQ(mainframe_->ConfigurationString(1, xml.GetAddressOf()), S_OK);
    std::string text = xml.Utf8();
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // check.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"unicode\" ?><Configuration><MainFrame><RecorderCount>1<", 0), 0u)
        << text;
    pugi::xml_document doc;
    // The declaration names the encoding "unicode" while the text here is UTF-8, so parsing starts
    // just after the declaration.
    ASSERT_TRUE(doc.load_string(text.c_str() + text.find("?>") + 2)) << text;
    pugi::xml_node mf = doc.child("Configuration").child("MainFrame");
    // The parser undoes the escaping, so equality with the raw text shows that each character was
    // escaped once, neither left bare nor escaped twice.
    EXPECT_STREQ(mf.child("Type").text().get(), "K<3&\"3'>");
    EXPECT_STREQ(mf.child("PhysicalName").text().get(), "K<3&\"3'>_IES7654321");
    EXPECT_STREQ(mf.child("FirmwareVersion").text().get(), "2.10.00100");
    EXPECT_STREQ(mf.child("Options").child("Connection").text().get(), "0");
    EXPECT_STREQ(doc.child("Configuration").child("CommunicationProtocolVersion").text().get(), "4.05");
}

}  // namespace
}  // namespace korax3300
