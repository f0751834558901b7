// CSettingsReply: the reader of a settings reply of the mainframe, whose parameter area is one
// 32-bit integer (skipped) and then a (value, 32-bit conflict) pair per setting, in the order of
// the bits of the settings mask.
//
// Construct it with the caller's selection mask and let a request fill it. Each ReadSetting
// reads its pair whether or not its bit is selected, so the cursor stays in step, and stores the
// value (and the conflict, when asked for) only for selected bits. A selected bit without an out
// value makes the result E_INVALIDARG for this and every later read; nothing is stored once the
// result is a failure.
#pragma once

#include "transport/reply.h"

namespace korax3300 {

class CSettingsReply : public CReply {
public:
    explicit CSettingsReply(uint32_t mask) : mask_(mask) {}

    HRESULT ReadSetting(uint32_t bit, BSTR* value, VARIANT_BOOL* conflict = nullptr);
    HRESULT ReadSetting(uint32_t bit, LONG* value, VARIANT_BOOL* conflict = nullptr);
    HRESULT ReadSetting(uint32_t bit, VARIANT_BOOL* value, VARIANT_BOOL* conflict = nullptr);
    HRESULT ReadSetting(uint32_t bit, double* value, VARIANT_BOOL* conflict = nullptr);
    // The same, keeping the conflict number the device sent (the get methods of the driver
    // interfaces report it as a long).
    HRESULT ReadItem(uint32_t bit, BSTR* value, LONG* conflict);
    HRESULT ReadItem(uint32_t bit, LONG* value, LONG* conflict);

    uint32_t Mask() const { return mask_; }
    HRESULT Result() const { return result_; }

private:
    void SkipLeadingInt();
    // Whether a value read for `bit` is to be stored into `value`.
    bool Store(uint32_t bit, const void* value);
    void StoreConflict(bool store, VARIANT_BOOL* conflict);
    void StoreConflict(bool store, LONG* conflict);
    template <class T, class C>
    HRESULT Read(uint32_t bit, T* value, C* conflict);

    uint32_t mask_;
    HRESULT result_ = S_OK;
};

}  // namespace korax3300
