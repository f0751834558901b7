// korax3300ctl send: one generic message to a mainframe (IDrvCtrlMainFrame::AllocateMessage,
// its routing steps and parameters in command-line order) and its reply, for diagnosing a
// device: the reply's code, its parameters (read as the kinds --read names, else as the 32-bit
// words of the parameter area up to its last non-zero word) and its extended data.
//
// The reply is waited for on a thread of its own. When --wait runs out before the driver's own
// 25 s reply time, the program says so and ends at once: the request cannot be called back, and
// ending the process closes the connection under it, which the mainframe takes as a pulled cable.
// Without --wait the driver's time decides: the program waits a margin longer, so what the user
// sees of a lost reply is the driver's empty reply.
#include "korax3300ctl.h"

#include <comrt/activation.h>
#include <comrt/safearray.h>

#include <unistd.h>

#include <cstdio>
#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace korax3300ctl {
namespace {

using namespace std::chrono_literals;

constexpr LONG kNoReply = 0xFFFF;
// The driver's reply time (25 s), and a margin for its empty reply to reach us on a loaded machine.
constexpr double kDefaultWaitMs = 25000 + 5000;
constexpr size_t kShownElements = 16;

std::string Hex8(LONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", uint32_t(v));
    return text;
}

// The parameters a command line names, appended in order; the first failure with what it was.
HRESULT AddParameters(IDrvCtrlCommand* c, const Options& o, std::string* what) {
    ComPtr<IKorax3300Command> bytes;
    for (const auto& [type, index] : o.route) {
        if (HRESULT hr = c->AddRoutingEntry(VortaRoutingType(type), index); FAILED(hr)) {
            *what = "adding the routing step " + std::to_string(type) + "," + std::to_string(index);
            return hr;
        }
    }
    for (const SendParameter& p : o.parameters) {
        HRESULT hr = S_OK;
        switch (p.kind) {
            case 'i':
                hr = c->AddIntegerParameter(p.integer), *what = "adding the integer " + std::to_string(p.integer);
                break;
            case 'b':
                hr = c->AddBooleanParameter(p.integer ? VARIANT_TRUE : VARIANT_FALSE), *what = "adding a boolean";
                break;
            case 'd':
                hr = c->AddDoubleParameter(p.real), *what = "adding the double " + Number(p.real);
                break;
            case 's': {
                comrt::BStr text = comrt::BStr::FromUtf8(p.text);
                hr = c->AddStringParameter(text.Get()), *what = "adding the text " + Shown(p.text);
                break;
            }
            default: {
                *what = "adding " + std::to_string(p.bytes.size()) + " bytes";
                if (!bytes && FAILED(hr = c->QueryInterface(IID_PPV_ARGS(bytes.GetAddressOf())))) break;
                comrt::Variant array;
                array.vt = VT_ARRAY | VT_UI1;
                array.parray = SafeArrayCreateVector(VT_UI1, 0, ULONG(p.bytes.size()));
                if (!array.parray) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                void* data = nullptr;
                SafeArrayAccessData(array.parray, &data);
                std::copy(p.bytes.begin(), p.bytes.end(), static_cast<uint8_t*>(data));
                SafeArrayUnaccessData(array.parray);
                hr = bytes->AddByteArrayParameter(array);
                break;
            }
        }
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// One value of the reply read as `kind`, as text and as JSON.
HRESULT ReadValue(IDrvCtrlReply* r, char kind, std::string* text, Json* json) {
    HRESULT hr;
    switch (kind) {
        case 'i': {
            LONG v = 0;
            hr = r->ReadIntegerParameter(&v);
            *text = "integer " + std::to_string(v) + " (0x" + Hex8(v) + ")";
            *json = {{"integer", v}};
            break;
        }
        case 'b': {
            VARIANT_BOOL v = VARIANT_FALSE;
            hr = r->ReadBooleanParameter(&v);
            *text = std::string("boolean ") + (v ? "true" : "false");
            *json = {{"boolean", v != VARIANT_FALSE}};
            break;
        }
        case 'd': {
            double v = 0;
            hr = r->ReadDoubleParameter(&v);
            *text = "double " + Number(v);
            *json = {{"double", JsonNumber(v)}};
            break;
        }
        default: {
            comrt::BStr v;
            hr = r->ReadStringParameter(v.GetAddressOf());
            *text = "text " + Json(v.Utf8()).dump(-1, ' ', false, Json::error_handler_t::replace);
            *json = {{"text", v.Utf8()}};
            break;
        }
    }
    return hr;
}

// The elements of the extended data (the first kShownElements of them).
std::vector<Json> Elements(const VARIANT& data, size_t* count) {
    std::vector<Json> out;
    *count = 0;
    if (!(data.vt & VT_ARRAY) || !data.parray) return out;
    SAFEARRAY* a = data.parray;
    size_t total = 1;
    for (UINT d = 0; d < SafeArrayGetDim(a); ++d) total *= a->rgsabound[d].cElements;
    *count = total;
    const VARTYPE vt = VARTYPE(data.vt & ~VT_ARRAY);
    for (LONG i = 0; i < LONG(std::min(total, kShownElements)); ++i) {
        if (SafeArrayGetDim(a) != 1) break;
        if (vt == VT_BSTR) {
            BSTR s = nullptr;
            if (FAILED(SafeArrayGetElement(a, &i, &s))) break;
            out.push_back(comrt::Utf16ToUtf8(comrt::View(s)));
            SysFreeString(s);
            continue;
        }
        comrt::Variant e;
        e.vt = vt;
        if (FAILED(SafeArrayGetElement(a, &i, &e.llVal)) || FAILED(e.ChangeType(VT_R8))) break;
        out.push_back(JsonNumber(e.dblVal));
    }
    return out;
}

}  // namespace

int Send(Session& s, const std::string& name, const std::string& codeText) {
    const Options& o = s.options;
    (void)codeText;
    const LONG code = o.code;  // checked when the command line was read
    int exit = kOk;
    auto mf = Named(s, name, &exit);
    if (!mf) return exit;
    if (int e = Connected(s, *mf); e != kOk) return e;
    ComPtr<IDrvCtrlCommand> command;
    if (HRESULT hr = s.Mainframe()->AllocateMessage(code, command.GetAddressOf()); FAILED(hr))
        return s.Fail(Session::Failed("making the message", hr));
    std::string what;
    if (HRESULT hr = AddParameters(command.Get(), o, &what); FAILED(hr)) return s.Fail(Session::Failed(what, hr));

    const double waitMs = o.waitSeconds.value_or(kDefaultWaitMs);
    // The wait below ends the program itself; this bound backs it up.
    s.Asking(*mf, "answering the message", std::chrono::milliseconds(int64_t(waitMs)) + 5s);
    if (waitMs == 0) {
        if (HRESULT hr = command->Send(); FAILED(hr)) return s.Fail(Session::Failed("sending the message", hr), &*mf);
        if (o.json)
            PrintJson({{"sent", code}});
        else
            std::cout << "sent 0x" << std::hex << std::uppercase << code << std::dec << " to " << mf->name << "\n";
        return kOk;
    }
    ComPtr<IDrvCtrlReply> reply;
    auto exchange = std::async(std::launch::async, [&] {
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = command->SendAndWaitForReply(reply.GetAddressOf());
        Failure f = FAILED(hr) ? Session::Failed("sending the message", hr) : Failure{};
        if (SUCCEEDED(init)) CoUninitialize();
        return std::make_pair(hr, f);
    });
    if (exchange.wait_for(std::chrono::duration<double, std::milli>(waitMs)) != std::future_status::ready) {
        std::cerr << "korax3300ctl: " << mf->name << " sent no reply within " << Number(waitMs) << " ms\n";
        std::cout.flush();
        std::cerr.flush();
        _exit(kTimedOut);
    }
    auto [hr, failure] = exchange.get();
    if (FAILED(hr)) return s.Fail(failure, &*mf);

    LONG replyCode = kNoReply;
    reply->get_MessageCode(&replyCode);
    const bool error = (replyCode & 0xF000) == 0x4000;
    if (replyCode == kNoReply) {
        std::cerr << "korax3300ctl: " << mf->name << " sent no reply (the device's 25 s passed, or the connection "
                  << "closed)\n";
        return kTimedOut;
    }
    // The parameters: as the kinds asked for, else the whole area in 32-bit words.
    std::vector<std::string> texts;
    Json jsons = Json::array();
    if (!o.read.empty()) {
        for (char kind : o.read) {
            std::string text;
            Json json;
            if (FAILED(ReadValue(reply.Get(), kind, &text, &json))) {
                texts.push_back("none: the reply ends before it");
                jsons.push_back(nullptr);
                break;
            }
            texts.push_back(text);
            jsons.push_back(json);
        }
    } else {
        std::vector<LONG> words;
        for (LONG v = 0; SUCCEEDED(reply->ReadIntegerParameter(&v));) words.push_back(v);
        while (!words.empty() && words.back() == 0) words.pop_back();
        for (LONG w : words) {
            texts.push_back(Hex8(w));
            jsons.push_back(w);
        }
    }
    INT type = 0;
    comrt::Variant data;
    reply->GetExtendedData(&type, &data);
    size_t count = 0;
    std::vector<Json> elements = Elements(data, &count);

    if (o.json) {
        Json j = {{"code", replyCode}, {"error", error}, {o.read.empty() ? "words" : "parameters", jsons}};
        j["extended"] = count == 0 ? Json(nullptr) : Json{{"type", type}, {"count", count}, {"first", elements}};
        PrintJson(j);
    } else {
        std::cout << "reply 0x" << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << replyCode
                  << std::dec << std::setfill(' ') << (error ? " (an error reply)" : "") << "\n";
        if (o.read.empty()) {
            std::cout << "parameters (32-bit words):";
            for (const std::string& t : texts) std::cout << " " << t;
            std::cout << (texts.empty() ? " none" : "") << "\n";
        } else {
            for (size_t i = 0; i < texts.size(); ++i) std::cout << "parameter " << i + 1 << ": " << texts[i] << "\n";
        }
        if (count) {
            std::cout << "extended data: type " << type << ", " << count << " elements:";
            for (const Json& e : elements) std::cout << " " << e.dump(-1, ' ', false, Json::error_handler_t::replace);
            std::cout << (count > elements.size() ? " ..." : "") << "\n";
        }
    }
    return error ? kFailed : kOk;
}

}  // namespace korax3300ctl
