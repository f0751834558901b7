// CChannel (see channel.h).
#include "acquisition/channel.h"

#include "acquisition/recorder.h"

namespace korax3300 {

CChannel::CChannel(CRecorder& recorder, size_t index) : recorder_(recorder), index_(index) {
    Route().CopyFrom(recorder.Route());
    Route().AppendHop(DestChannel, uint32_t(index + 1));
}
CChannel::~CChannel() = default;
void CChannel::AddRef() { recorder_.AddRef(); }
void CChannel::Release() { recorder_.Release(); }
HRESULT CChannel::SetDefaultSettings(VortaGuiMode) { return E_NOTIMPL; }
HRESULT CChannel::RequestAllSettings() { return E_NOTIMPL; }
HRESULT CChannel::ReloadSettingsStarting() { return S_OK; }
HRESULT CChannel::ReloadSettingsFinished() { return S_OK; }
void CChannel::IdlePoll() {}
std::string CChannel::InformationElement(LONG) { return {}; }
HRESULT CChannel::AddToRecording(IRecordingRecorderEntry*) { return S_OK; }
void CChannel::ForgetRecording() {}
HRESULT CChannel::ReadEnabled(bool*) { return E_NOTIMPL; }
HRESULT CChannel::ReadWritePosition(uint32_t*, bool*) { return E_NOTIMPL; }
HRESULT CChannel::ReadSamples(uint32_t, std::vector<int16_t>*) { return E_NOTIMPL; }

}  // namespace korax3300
