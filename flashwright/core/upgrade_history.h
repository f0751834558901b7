// The history of upgrade attempts, the dialog's and the batch mode's: one JSON object per line
// in $XDG_STATE_HOME/flashwright/history.jsonl (~/.local/state/flashwright/ when it is not set),
// and `flashwright --history [--json]`, which prints it.
//
// A line: {"time": UTC "YYYY-MM-DDTHH:MM:SSZ", "attempt": its id, "event": "started" or "ended",
// "mode": "dialog" or "batch", "package": path, "packageVersion", "systemType", "signature": the
// package's signature as its check found it ("valid", "unknown key", "invalid", "none"), "keyId":
// the signature's key id ("" when unsigned), "mainframe":
// the entry, "address", "serial", "result", "reason", "phase", "rebooted",
// "uploadBoundSeconds", "images": [{"slot", "moduleType", "image", "file", "oldVersion",
// "newVersion", "versionAfter", "result", "reason"}]} (results as upgrade_outcome.h lists them).
//
// An attempt that reaches an upload appends "started" as the upload begins and "ended" when its
// result is known; one that ends before (refused, unreachable, up to date) appends "ended" only.
// A run killed or crashed during an upload so leaves a "started" line without its end, which
// --history shows as "no end recorded". Each line is one write (O_APPEND, under flock), so two
// programs never mix their lines and a crash leaves at most one cut last line, which reading
// skips. The folder is made 0700, the file 0600. No password is ever written.
#pragma once

#include "upgrade_outcome.h"

#include <comrt/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace flashwright {

inline constexpr const char* kHistoryStarted = "started";
inline constexpr const char* kHistoryEnded = "ended";

struct HistoryEntry {
    std::string event;  // kHistoryStarted or kHistoryEnded
    std::string mode;   // "dialog" or "batch"
    std::string attempt;
    std::string package, packageVersion, systemType;
    MainframeOutcome mainframe;
    std::string time;  // filled in by AppendHistory; read back by ReadHistory
    std::string signature = "none", keyId;  // the package check's SignatureName and keyId
};

// The history file's path; empty when no home folder is known.
std::string HistoryPath();
// A new attempt id, unique on this machine.
std::string NewHistoryAttempt();
// Appends the entry as one line (making the folder when missing). A failure, with *error saying
// why, leaves the file as it was but for at most a cut last line.
HRESULT AppendHistory(HistoryEntry entry, std::string* error);

// The attempts of the history at path, in the order of their first line, each as its last line
// says (an attempt whose last line is "started" has no end recorded). *skipped counts the lines
// that are no JSON object (a line cut by a crash). A missing file is an empty history.
HRESULT ReadHistory(const std::string& path, std::vector<HistoryEntry>* attempts, size_t* skipped,
                    std::string* error);

// `flashwright --history [--json]`: the attempts as lines for people, or as one JSON array.
// Returns the exit code: 0, or 1 when the history cannot be read.
int PrintHistory(bool json, std::FILE* out, std::FILE* err);

}  // namespace flashwright
