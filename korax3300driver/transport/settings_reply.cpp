// CSettingsReply (see settings_reply.h).
#include "transport/settings_reply.h"

#include <comrt/bstr.h>

#include <type_traits>

namespace korax3300 {

// Read calls this before each pair, but only the first call moves the cursor: any read leaves it
// past offsets::kParameters, so the test fails from then on.
void CSettingsReply::SkipLeadingInt() {
    if (Cursor() == offsets::kParameters) ReadInt();
}

// The mask is tested first, so a null value for an unselected bit is no error. result_ is never
// set back to S_OK, which is what makes a failure last.
bool CSettingsReply::Store(uint32_t bit, const void* value) {
    if (!(mask_ & bit)) return false;
    if (!value) result_ = E_INVALIDARG;
    return SUCCEEDED(result_);
}

void CSettingsReply::StoreConflict(bool store, VARIANT_BOOL* conflict) {
    // The conflict is read before the test, because the cursor must pass it even when nothing is
    // stored.
    bool c = ReadInt() != 0;
    if (store && conflict) *conflict = c ? VARIANT_TRUE : VARIANT_FALSE;
}

void CSettingsReply::StoreConflict(bool store, LONG* conflict) {
    LONG c = ReadInt();
    if (store && conflict) *conflict = c;
}

template <class T, class C>
HRESULT CSettingsReply::Read(uint32_t bit, T* value, C* conflict) {
    SkipLeadingInt();
    if constexpr (std::is_same_v<T, BSTR>) {
        comrt::BStr text;
        // text owns the string until it is handed over, so one that is not stored is released
        // here.
        text.Attach(ReadString());
        bool store = Store(bit, value);
        if (store) *value = text.Detach();  // an out value: whatever it held is not ours
        StoreConflict(store, conflict);
    } else {
        T v;
        // A boolean is compared with zero instead of being narrowed: 65536 cut to 16 bits would
        // become false, and a 1 must become VARIANT_TRUE, which is -1.
        if constexpr (std::is_same_v<T, double>)
            v = ReadDouble();
        else if constexpr (std::is_same_v<T, VARIANT_BOOL>)
            v = ReadInt() != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        else
            v = ReadInt();
        bool store = Store(bit, value);
        if (store) *value = v;
        StoreConflict(store, conflict);
    }
    // This is the state of the whole reply, so reading an unselected setting also returns an
    // earlier failure.
    return result_;
}

HRESULT CSettingsReply::ReadSetting(uint32_t bit, BSTR* value, VARIANT_BOOL* conflict) {
    return Read(bit, value, conflict);
}
HRESULT CSettingsReply::ReadSetting(uint32_t bit, LONG* value, VARIANT_BOOL* conflict) {
    return Read(bit, value, conflict);
}
HRESULT CSettingsReply::ReadSetting(uint32_t bit, VARIANT_BOOL* value, VARIANT_BOOL* conflict) {
    return Read(bit, value, conflict);
}
HRESULT CSettingsReply::ReadSetting(uint32_t bit, double* value, VARIANT_BOOL* conflict) {
    return Read(bit, value, conflict);
}
HRESULT CSettingsReply::ReadItem(uint32_t bit, BSTR* value, LONG* conflict) { return Read(bit, value, conflict); }
HRESULT CSettingsReply::ReadItem(uint32_t bit, LONG* value, LONG* conflict) { return Read(bit, value, conflict); }

}  // namespace korax3300
