// The recording objects of our own recording classes (CsvRecording, Hdf5Recording): the tree of
// entries a driver fills (IRecording and the entry interfaces of SorvaneRecording.idl) and the
// file side a client uses (FilePath, SweepsWritten, LastFile, LastError), with each sweep handed
// to a file format (sweep_format.h) on the recording's own writer thread.
//
// A client creates the object, sets FilePath and hands it to a mainframe's CreateRecording. The
// driver then describes the mainframe, recorder and channels, and at the end of an acquisition
// hands a sweep over on its poll thread: the sweep entry copies what it gets into the writer's
// queue and returns, so the poll thread waits only when the file falls behind by more than the
// queue holds. The outcome of a sweep comes later, from the writer: SweepsWritten counts it and
// LastFile names it, or LastError says why it could not be written. The first sweep goes to
// FilePath, the k-th to the same name with "-k" before the extension; "-" (standard output) and
// other targets written in place (os/output_file.h) take every sweep in turn.
//
// Channel entries are numbered 1, 2, ... in the order they were asked for, which is the order in
// which a recorder adds its channels; sample calls name channels by these numbers.
#pragma once

#include "sweep_format.h"

#include <SorvaneRecording.h>

#include <comrt/bstr.h>
#include <comrt/dispatch_impl.h>
#include <comrt/object.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace recording {

class CRecordingState;
class CMainframeEntry;

// What the object of every recording class shares; the class adds its file interface around it.
class CRecordingCore {
public:
    CRecordingCore(FormatFactory format, std::string writerThreadName);
    ~CRecordingCore();

    HRESULT GetFilePath(BSTR* path);
    // Refuses (the errno's HRESULT, LastError saying why) a path where no file can be written now.
    HRESULT PutFilePath(BSTR path);
    HRESULT GetSweepsWritten(LONG* count);
    HRESULT GetLastFile(BSTR* path);
    HRESULT GetLastError(BSTR* text);
    HRESULT GetLastSampleCount(LONG* count);
    HRESULT MainframeEntry(BSTR name, IRecordingMainframeEntry** entry);

private:
    std::shared_ptr<CRecordingState> state_;
    std::mutex lock_;
    std::map<std::string, ComPtr<CMainframeEntry>> mainframes_;  // one entry per name, kept while the object lives
};

// A recording class whose default interface IFile has the properties FilePath, SweepsWritten,
// LastFile, LastError and LastSampleCount (ICsvRecording, IHdf5Recording), beside IRecording.
template <class IFile>
class CFileRecording final
    : public comrt::Object<CFileRecording<IFile>, comrt::DispatchImpl<IFile>, comrt::DispatchImpl<IRecording>> {
public:
    CFileRecording(FormatFactory format, std::string writerThreadName) : core_(format, std::move(writerThreadName)) {}
    HRESULT get_FilePath(BSTR* path) override { return core_.GetFilePath(path); }
    HRESULT put_FilePath(BSTR path) override { return core_.PutFilePath(path); }
    HRESULT get_SweepsWritten(LONG* count) override { return core_.GetSweepsWritten(count); }
    HRESULT get_LastFile(BSTR* path) override { return core_.GetLastFile(path); }
    HRESULT get_LastError(BSTR* text) override { return core_.GetLastError(text); }
    HRESULT get_LastSampleCount(LONG* count) override { return core_.GetLastSampleCount(count); }
    HRESULT MainframeEntry(BSTR name, IRecordingMainframeEntry** entry) override {
        return core_.MainframeEntry(name, entry);
    }

private:
    CRecordingCore core_;
};

template <class IFile>
HRESULT CreateFileRecording(FormatFactory format, const char* writerThreadName, IUnknown* outer, REFIID riid,
                            void** ppv) {
    return comrt::CreateObject<CFileRecording<IFile>>(outer, riid, ppv, format, std::string(writerThreadName));
}

// The file of the k-th sweep (k from 1) of a recording whose FilePath is `path`.
std::string SweepFileName(const std::string& path, long k);

}  // namespace recording
