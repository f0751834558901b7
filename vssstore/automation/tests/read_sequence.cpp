// The upgrade program's read sequence as a program of its own, linked only against the
// component runtime: VSSFiles by class id, OpenStorage for reading, every element listed, every
// stream opened for reading and read whole by its size. Prints "name size first-bytes" per
// stream; exit code 0 only when every call succeeded and a second open of an open stream was
// refused with VSS_E_ELEMENTOPEN.
//
//     vss_read_sequence FILE
#include "StructuredStorage.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    int rc = 0;
    {
        ComPtr<IVSSFiles> files;
        HRESULT hr = CoCreateInstance(CLSID_VSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IVSSFiles,
                                      reinterpret_cast<void**>(files.GetAddressOf()));
        if (FAILED(hr)) return std::printf("CoCreateInstance 0x%08X\n", static_cast<unsigned>(hr)), 4;
        ComPtr<IVSSStorage> root;
        hr = files->OpenStorage(comrt::BStr::FromUtf8(argv[1]).Get(), static_cast<vssFlags>(65537), root.GetAddressOf());
        if (FAILED(hr)) return std::printf("OpenStorage 0x%08X\n", static_cast<unsigned>(hr)), 5;
        LONG count = 0;
        root->GetElementCount(&count);
        for (LONG i = 1; i <= count; ++i) {
            comrt::BStr name;
            vssFlags flags{};
            LONGLONG size = 0, discarded = 0;
            if (FAILED(root->GetElementInfo(i, name.GetAddressOf(), &flags, &size, &discarded))) rc = 6;
            if (!(flags & 2)) continue;
            ComPtr<IVSSStream> stream, again;
            if (FAILED(root->OpenStream(name.Get(), static_cast<vssFlags>(65538), stream.GetAddressOf()))) {
                rc = 7;
                continue;
            }
            if (root->OpenStream(name.Get(), static_cast<vssFlags>(65538), again.GetAddressOf()) != COMRT_HR(0x81016003)) rc = 8;
            comrt::BStr streamName;
            LONGLONG streamSize = 0;
            stream->GetInfo(streamName.GetAddressOf(), nullptr, &streamSize, nullptr);
            std::vector<BYTE> data(static_cast<size_t>(streamSize));
            LONG got = 0;
            if (FAILED(stream->Read(data.data(), static_cast<LONG>(data.size()), &got)) || got != streamSize) rc = 9;
            std::printf("%s %lld %.*s\n", name.Utf8().c_str(), static_cast<long long>(streamSize),
                        static_cast<int>(std::min<size_t>(data.size(), 16)), reinterpret_cast<const char*>(data.data()));
        }
    }
    CoUninitialize();
    return rc;
}
