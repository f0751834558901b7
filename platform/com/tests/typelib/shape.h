// CShape: the object behind the sample library's ISolid (and so IShape), written as a server
// writes its classes, so that Invoke and DispatchImpl are tested on a real table of functions.
// Every method records what it received, so a test can see what the dispatch layer passed.
#pragma once

#include "sample.h"

#include <comrt/bstr.h>
#include <comrt/dispatch_impl.h>
#include <comrt/errorinfo.h>
#include <comrt/object.h>
#include <comrt/safearray.h>

#include <map>
#include <string>

namespace tlb_test {

// DispatchImpl<ISolid> supplies the IDispatch methods and ends up calling the overrides below, the
// IShape ones included. The state is public so that a test can set it before a call and look at it
// afterwards. Callers must supply valid out pointers.
class CShape final : public comrt::Object<CShape, comrt::DispatchImpl<ISolid>, ISupportErrorInfo> {
public:
    // IShape
    HRESULT get_Area(double* pVal) override { return *pVal = area, S_OK; }
    HRESULT put_Area(double newVal) override { return area = newVal, S_OK; }
    // Size is in and out: a Factor of 3 turns 2.0 into 6.0, with the report "scaled by 3". The
    // caller owns and frees Report.
    HRESULT Scale(LONG Factor, double* Size, BSTR* Report) override {
        *Size *= Factor;
        *Report = comrt::AllocBstrUtf8("scaled by " + std::to_string(Factor));
        return S_OK;
    }
    // An unknown name fails before pVal is touched. VariantCopy clears its target first, so pVal
    // must already be an initialised VARIANT.
    HRESULT get_Item(BSTR Name, VARIANT* pVal) override {
        auto it = items.find(std::u16string(comrt::View(Name)));
        if (it == items.end()) return E_INVALIDARG;
        return VariantCopy(pVal, &it->second);
    }
    HRESULT put_Item(BSTR Name, VARIANT newVal) override {
        items[std::u16string(comrt::View(Name))] = comrt::Variant(newVal);
        return S_OK;
    }
    HRESULT SetColour(LampColour Colour, LampColour* Previous) override {
        *Previous = colour;
        colour = Colour;
        return S_OK;
    }
    // Result carries a reference of its own, which the caller releases. A null Other clears linked
    // and hands back this shape instead.
    HRESULT Link(IShape* Other, IShape** Result) override {
        linked = Other;
        *Result = Other ? Other : static_cast<IShape*>(this);
        (*Result)->AddRef();
        return S_OK;
    }
    // Bounds are inclusive: values {3, 4, 5} at 1..3 give three texts, numbered from 0, and a
    // total of 12. An empty array has hi = lo - 1, so the loop does not run.
    HRESULT Sum(SAFEARRAY* Values, SAFEARRAY** Texts, LONG* Total) override {
        LONG lo, hi;
        SafeArrayGetLBound(Values, 1, &lo);
        SafeArrayGetUBound(Values, 1, &hi);
        *Texts = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(hi - lo + 1));
        *Total = 0;
        for (LONG i = lo; i <= hi; ++i) {
            LONG v;
            SafeArrayGetElement(Values, &i, &v);
            *Total += v;
            comrt::BStr text = comrt::BStr::FromUtf8(std::to_string(v));
            LONG at = i - lo;
            // SafeArrayPutElement stores a copy of the string, so text can free its own at the end
            // of the pass.
            SafeArrayPutElement(*Texts, &at, text.Get());
        }
        return S_OK;
    }
    HRESULT Describe(VARIANT Anything, BSTR* Kind) override {
        *Kind = comrt::AllocBstrUtf8("vt " + std::to_string(Anything.vt));
        return S_OK;
    }
    // Numbers show how each value arrived: VARIANT_TRUE prints as -1, a DATE of 1.5 as 1.500000,
    // and the BYTE as a number, not a character.
    HRESULT Mixed(VARIANT_BOOL Flag, DATE When, OLE_COLOR Colour, LONGLONG Big, BYTE Small, BSTR* Text) override {
        *Text = comrt::AllocBstrUtf8(std::to_string(Flag) + " " + std::to_string(When) + " " +
                                     std::to_string(Colour) + " " + std::to_string(Big) + " " +
                                     std::to_string(Small));
        return S_OK;
    }
    // Code comes back unchanged as the HRESULT, with or without error information, depending on
    // setsErrorInfo.
    HRESULT Fail(LONG Code) override {
        if (setsErrorInfo) comrt::SetErrorInfo(IID_IShape, u"Tlb.Shape", u"the shape refuses " + Utf16(Code));
        return static_cast<HRESULT>(Code);
    }
    // The array parameter is really a pointer, so the caller must provide 24 bytes. Values wrap at
    // 256: Seed 250 gives 250 to 255, then 0.
    HRESULT Props(LONG Seed, BYTE Properties[24]) override {
        for (int i = 0; i < 24; ++i) Properties[i] = static_cast<BYTE>(Seed + i);
        return S_OK;
    }
    HRESULT SumProps(BYTE Properties[24], LONG* Total) override {
        *Total = 0;
        for (int i = 0; i < 24; ++i) *Total += Properties[i];
        return S_OK;
    }
    HRESULT Buffer(BYTE*, LONG) override { return E_UNEXPECTED; }
    // Both arguments are in and out: the old interface and string are given up here, and the
    // caller owns what replaces them.
    HRESULT Swap(IShape** Shape, BSTR* Text) override {
        if (*Shape) (*Shape)->Release();
        *Shape = static_cast<IShape*>(this);
        AddRef();
        // The new text is built before the old string is freed, because View reads from it.
        std::u16string now = u"swapped " + std::u16string(comrt::View(*Text));
        SysFreeString(*Text);
        *Text = comrt::AllocBstr(now);
        return S_OK;
    }
    // ISolid
    HRESULT get_Volume(double* pVal) override { return *pVal = area * 2, S_OK; }
    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return supportsErrorInfo && (riid == IID_IShape || riid == IID_ISolid) ? S_OK : S_FALSE;
    }

    double area = 0;
    LampColour colour = Lamp_Off;
    std::map<std::u16string, comrt::Variant> items;
    ComPtr<IShape> linked;
    bool setsErrorInfo = true;
    bool supportsErrorInfo = true;

private:
    static std::u16string Utf16(LONG code) {
        char buf[16];
        // The cast prints a negative code as its eight hex digits; with "0x" and the terminator
        // that takes 11 of the 16 characters.
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
        return comrt::Utf8ToUtf16(buf);
    }
};

inline ComPtr<CShape> MakeShape() {
    ComPtr<CShape> shape;
    comrt::MakeObject(shape);
    return shape;
}

}  // namespace tlb_test
