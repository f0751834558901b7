// The automation objects below the mainframe object, as their parents make them: the recorder
// object (from IDrvCtrlMainFrame::Recorder), channel objects (IDrvCtrlRecorder::Channel and
// CalibrationChannel), calibration points (IDrvCtrlChannel::CalPoint), generic commands
// (IDrvCtrlMainFrame::AllocateMessage) and their replies (IDrvCtrlCommand::SendAndWaitForReply).
// None of them can be created by class id.
//
// CModelLink is what the recorder and channel objects share: the model object they are attached
// to, the reference they hold on its mainframe (so the model tree lives as long as any
// automation object refers to part of it), their place in the model's receiver list, and the
// forwarding of a method to the model with error information for its failures.
#pragma once

#include "automation/error_info.h"

#include <comrt/unknown.h>

#include <memory>
#include <mutex>
#include <utility>

namespace korax3300 {

class CCalpoint;
class CChannel;
class CGenericCommand;
class CRecorder;
class CReply;

// Each returns a new object answering riid; the model is attached (for a recorder or channel)
// or owned (calibration point, command, reply).
HRESULT CreateDrvRecorder(CRecorder& recorder, REFIID riid, void** ppv);
HRESULT CreateDrvChannel(CChannel& channel, REFIID riid, void** ppv);
HRESULT CreateDrvCalpoint(std::unique_ptr<CCalpoint> point, REFIID riid, void** ppv);
HRESULT CreateDrvCommand(std::unique_ptr<CGenericCommand> command, REFIID riid, void** ppv);
HRESULT CreateDrvReply(std::unique_ptr<CReply> reply, REFIID riid, void** ppv);

// Model: CRecorder or CChannel (counted through AddRef/Release, which reach the mainframe, and
// an event source of Receiver).
template <class Model, class Receiver>
class CModelLink {
public:
    CModelLink(REFIID iid, REFCLSID source) : iid_(iid), source_(source) {}
    ~CModelLink() = default;
    CModelLink(const CModelLink&) = delete;
    CModelLink& operator=(const CModelLink&) = delete;

    // Detaches from the previous model, then holds a reference on the new one's mainframe and
    // joins its receivers (reusing an empty place in the list).
    void Attach(Model* model, Receiver* receiver) {
        Detach(receiver);
        if (!model) return;
        model->AddRef();
        model->AddReceiver(receiver);
        std::lock_guard lock(lock_);
        model_ = model;
    }
    // Leaves the model's receivers and lets go of the mainframe. Receivers are called with the
    // model's event list locked, so once this returns no event reaches `receiver` any more.
    void Detach(Receiver* receiver) {
        Model* old;
        {
            std::lock_guard lock(lock_);
            old = std::exchange(model_, nullptr);
        }
        if (!old) return;
        old->RemoveReceiver(receiver);
        old->Release();
    }

    // Runs f on the model, referenced for the call. E_FAIL without error information while
    // detached; otherwise f's result, a failure with its text as the thread's error information.
    template <class F>
    HRESULT Call(F&& f) {
        Model* m;
        {
            std::lock_guard lock(lock_);
            m = model_;
            if (!m) return E_FAIL;
            m->AddRef();
        }
        HRESULT hr = f(*m);
        m->Release();
        return ReportFailure(hr, iid_, source_);
    }
    // The result of a method the Korax3300 does not offer: E_NOTIMPL, or E_FAIL while detached.
    HRESULT NotImplemented() {
        return Call([](Model&) { return E_NOTIMPL; });
    }
    HRESULT Report(HRESULT hr) const { return ReportFailure(hr, iid_, source_); }

private:
    const IID& iid_;
    const CLSID& source_;
    std::mutex lock_;
    Model* model_ = nullptr;  // one reference on its mainframe while attached
};

}  // namespace korax3300
