// CSettingsReply (see settings_reply.h).
#include "transport/settings_reply.h"

#include <comrt/bstr.h>

namespace korax3300 {

void CSettingsReply::SkipLeadingInt() {
    if (Cursor() == offsets::kParameters) ReadInt();
}

bool CSettingsReply::Store(uint32_t bit, const void* value) {
    if (!(mask_ & bit)) return false;
    if (!value) result_ = E_INVALIDARG;
    return SUCCEEDED(result_);
}

void CSettingsReply::StoreConflict(bool store, VARIANT_BOOL* conflict) {
    bool c = ReadInt() != 0;
    if (store && conflict) *conflict = c ? VARIANT_TRUE : VARIANT_FALSE;
}

HRESULT CSettingsReply::ReadSetting(uint32_t bit, BSTR* value, VARIANT_BOOL* conflict) {
    SkipLeadingInt();
    comrt::BStr text;
    text.Attach(ReadString());
    bool store = Store(bit, value);
    if (store) *value = text.Detach();  // an out value: whatever it held is not ours
    StoreConflict(store, conflict);
    return result_;
}

HRESULT CSettingsReply::ReadSetting(uint32_t bit, LONG* value, VARIANT_BOOL* conflict) {
    SkipLeadingInt();
    int32_t v = ReadInt();
    bool store = Store(bit, value);
    if (store) *value = v;
    StoreConflict(store, conflict);
    return result_;
}

HRESULT CSettingsReply::ReadSetting(uint32_t bit, VARIANT_BOOL* value, VARIANT_BOOL* conflict) {
    SkipLeadingInt();
    bool v = ReadInt() != 0;
    bool store = Store(bit, value);
    if (store) *value = v ? VARIANT_TRUE : VARIANT_FALSE;
    StoreConflict(store, conflict);
    return result_;
}

HRESULT CSettingsReply::ReadSetting(uint32_t bit, double* value, VARIANT_BOOL* conflict) {
    SkipLeadingInt();
    double v = ReadDouble();
    bool store = Store(bit, value);
    if (store) *value = v;
    StoreConflict(store, conflict);
    return result_;
}

}  // namespace korax3300
