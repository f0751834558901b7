// Texts that automation callers hand in, converted to every type the interfaces use.
#include <comrt/variant.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr VARTYPE kTargets[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4,   VT_UI4,  VT_INT,  VT_UINT,
                                           VT_I8, VT_UI8, VT_R4, VT_R8,  VT_DATE, VT_BOOL, VT_BSTR, VT_UNKNOWN};
    comrt::Variant text = comrt::Variant::Utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    for (VARTYPE vt : kTargets) {
        comrt::Variant out;
        if (SUCCEEDED(VariantChangeType(&out, &text, 0, vt))) {
            // What converted must convert back to text.
            comrt::Variant back;
            if (FAILED(VariantChangeType(&back, &out, 0, VT_BSTR)) && vt != VT_UNKNOWN) __builtin_trap();
        }
    }
    return 0;
}
