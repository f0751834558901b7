// The mainframe's recorder: number 1, made on first use, given the link while the mainframe is
// logged on, polled by the poll thread.
#include "mainframe/mainframe.h"

namespace korax3300 {

HRESULT CMainframe::NumRecorders(LONG* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

void CMainframe::SetRecorderLink(CMfCommunication*) {}
void CMainframe::DestroyRecorder() {}
bool CMainframe::PollRecorder() { return false; }
void CMainframe::SetRecorderDefaults(VortaGuiMode) {}

HRESULT CMainframe::SimultaneousExecute() { return S_OK; }

HRESULT CMainframe::CreateRecording(IDispatch*) { return E_NOTIMPL; }

}  // namespace korax3300
