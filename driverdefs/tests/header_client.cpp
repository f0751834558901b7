// A client translation unit of SorvaneDriver.h, built with the project's warnings as errors as
// flashwright and the measurement software include it: identifiers and enumeration values as
// constants, and a call through the table of functions.
#include "header_client.h"

#include <SorvaneDriver.h>

namespace {

static_assert(LIBID_SorvaneDriver == comrt::ParseGuid("{8098371E-98AD-03BF-BEF3-21B9A51D6B3E}"));
static_assert(IID_IImageLoaderProgress == comrt::ParseGuid("{8098371E-98AD-03C2-BEF3-21B9A51D6B3E}"));
static_assert(IID_IDrvCtrlMainFrame == comrt::ParseGuid("{8098371E-98AD-038F-BEF3-21B9A51D6B3E}"));
static_assert(DIID__IDrvConfigurationMonitorEvents == comrt::ParseGuid("{8098371E-98AD-038D-BEF3-21B9A51D6B3E}"));
static_assert(CLSID_DrvConfigurationMonitor == comrt::ParseGuid("{8098371E-98AD-038E-BEF3-21B9A51D6B3E}"));
static_assert(CLSID_DrvCtrlMainFrame == comrt::ParseGuid("{8098371E-98AD-0391-BEF3-21B9A51D6B3E}"));
static_assert(IDrvConfigurationMonitorEx::kIID == IID_IDrvConfigurationMonitorEx);
static_assert(IDrvCtrlChannel::kTypeLib.libid == LIBID_SorvaneDriver);

// Enumerations travel as 32-bit integers.
static_assert(sizeof(VortaSettingType) == 4);
static_assert(VortaSettingType_DOUBLEARRAY == 8197);
static_assert(VorteEntryType_ListEdit_Searchable == 4);
static_assert(VortaResolveCategory_All == -1);
static_assert(VortaSettingItem_Physical == 32768);
static_assert(VortaConnectionType_USB == 8);

}  // namespace

namespace sorvane_test {

HRESULT EarlyCompletion(IUnknown* object, LONG* completion) {
    if (!object || !completion) return E_POINTER;
    ComPtr<IImageLoaderProgress> progress;
    HRESULT hr = object->QueryInterface(IID_IImageLoaderProgress, reinterpret_cast<void**>(progress.GetAddressOf()));
    if (FAILED(hr)) return hr;
    return progress->get_Completion(completion);
}

}  // namespace sorvane_test
