// CRecorderHost: what a recorder and its channels need of the mainframe that owns them. The
// mainframe (CMainframe) implements it; the acquisition layer sees the mainframe only through
// it, so that recorders and channels build and test without the mainframe layer.
//
// The mainframe is the only counted object of the model tree: a reference taken on a recorder,
// channel or calibration point is taken on the mainframe through AddRef/Release here, so the
// mainframe and all its children live as long as any of them is referenced.
#pragma once

#include <comrt/types.h>

#include <cstdint>
#include <string>

namespace korax3300 {

class CDispatcher;
class CMfCommunication;
class CRoutingTable;

class CRecorderHost {
public:
    virtual void AddRef() = 0;
    virtual void Release() = 0;

    // The mainframe's own route ((DestMainframe, 0), depth 2); a recorder copies it and appends
    // (DestRecorder, 1).
    virtual const CRoutingTable& HostRoute() const = 0;
    // The link the mainframe sends through while logged on, or none. Not owned by the caller.
    virtual CMfCommunication* HostLink() const = 0;
    // The mainframe's dispatcher; a recorder registers its own dispatcher there under
    // (DestRecorder, 1) and unregisters it when it goes.
    virtual CDispatcher& HostDispatcher() = 0;

    // The mainframe's information settings (request 0x1089), outputs optional.
    virtual HRESULT GetInfoSettings(LONG mask, BSTR* physicalName, VARIANT_BOOL* physicalNameConflict,
                                    BSTR* serialNumber, VARIANT_BOOL* serialNumberConflict, BSTR* type,
                                    VARIANT_BOOL* typeConflict, BSTR* softwareVersion,
                                    VARIANT_BOOL* softwareVersionConflict) = 0;
    virtual HRESULT SetInfoSettings(LONG mask, BSTR physicalName, BSTR serialNumber, BSTR type,
                                    BSTR softwareVersion) = 0;
    // The stored serial number text; empty when the mainframe has none yet.
    virtual std::string StoredSerialNumber() const = 0;

    // What an acquisition tells its mainframe; each becomes a mainframe event or request.
    // The local date and time at which an executed Run or OneShot started.
    virtual void ReportAcquisitionStart(int32_t year, int32_t dayOfYear, double secondsOfDay) = 0;
    // The acquisition's duration so far (AcquisitionDuration), in milliseconds.
    virtual void ReportAcquisitionDuration(int64_t milliseconds) = 0;
    // The elapsed acquisition time (AcquisitionTimes), in seconds.
    virtual void ReportAcquisitionTimes(double seconds) = 0;

protected:
    ~CRecorderHost() = default;
};

}  // namespace korax3300
