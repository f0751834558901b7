// The history of upgrade attempts (see upgrade_history.h).
#include "upgrade_history.h"

#include <os/folders.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>

namespace flashwright {
namespace {

using json = nlohmann::ordered_json;

// Flattens an entry into the one object a history line holds: the mainframe's own JSON is taken
// apart and its fields stand beside the attempt's, with its "entry" renamed "mainframe". EntryOf
// is the reverse, so a key changed here must change there too.
json LineJson(const HistoryEntry& e) {
    json m = ToJson(e.mainframe);
    json line = {{"time", e.time},
                 {"attempt", JsonText(e.attempt)},
                 {"event", e.event},
                 {"mode", e.mode},
                 {"package", JsonText(e.package)},
                 {"packageVersion", JsonText(e.packageVersion)},
                 {"systemType", JsonText(e.systemType)},
                 {"signature", e.signature},
                 {"keyId", e.keyId},
                 {"mainframe", m["entry"]}};
    // The ordered json keeps the order of insertion, so this list also fixes the order of the
    // fields in a line. The mainframe's notes are not among them and stay out of the history.
    for (const char* key :
         {"address", "serial", "result", "reason", "phase", "rebooted", "uploadBoundSeconds", "images"})
        line[key] = m[key];
    return line;
}

// Missing or mistyped fields become empty texts, which also replaces the default "none" of
// signature.
HistoryEntry EntryOf(const json& line) {
    HistoryEntry e;
    e.time = TextField(line, "time");
    e.attempt = TextField(line, "attempt");
    e.event = TextField(line, "event");
    e.mode = TextField(line, "mode");
    e.package = TextField(line, "package");
    e.packageVersion = TextField(line, "packageVersion");
    e.systemType = TextField(line, "systemType");
    e.signature = TextField(line, "signature");
    e.keyId = TextField(line, "keyId");
    e.mainframe = MainframeFromJson(line);
    // MainframeFromJson looks for "entry", which a history line does not have, so the name is set
    // after it from "mainframe".
    e.mainframe.entry = TextField(line, "mainframe");
    return e;
}

}  // namespace

std::string HistoryPath() {
    std::string state;
    if (FAILED(os::GetCommonAppDataFolder(&state))) return {};
    return state + "/flashwright/history.jsonl";
}

// Joins milliseconds, process id and a counter, as in "1700000000000-4242-0". The process id parts
// two programs started in the same millisecond, the atomic counter two calls within one program.
std::string NewHistoryAttempt() {
    static std::atomic<unsigned> counter{0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::to_string(ms) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The entry comes by value, so stamping its time leaves the caller's copy alone. error must point
// to a string, as every failure path writes to it.
HRESULT AppendHistory(HistoryEntry entry, std::string* error) {
    const std::string path = HistoryPath();
    if (path.empty()) {
        *error = "no home folder is known for the history";
        return E_FAIL;
    }
    if (HRESULT hr = os::CreateFolderPath(path.substr(0, path.rfind('/'))); FAILED(hr)) {
        *error = "the folder of " + path + " cannot be made";
        return hr;
    }
    entry.time = UtcTimeText();
    // dump(-1) puts no line breaks in and escapes those inside texts, so the added one is the
    // line's only one. The replace handler matters for fields that did not go through JsonText:
    // with the default one, a byte that is no UTF-8 would throw.
    const std::string line = LineJson(entry).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Reading is asked for as well because the last byte is looked at below. O_NOFOLLOW makes the
    // open fail when the file itself is a symbolic link; the mode counts only when the file is
    // created.
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // errno is saved first, since building the message may change it.
        const int err = errno;
        *error = path + ": " + std::strerror(err);
        return HRESULT_FROM_ERRNO(err);
    }
    HRESULT hr = S_OK;
    (void)flock(fd, LOCK_EX);
    // A line cut by a crash is ended first, so this one stands on a line of its own.
    std::string text = line;
    struct stat st {};
    // Stays a line break when the file is empty or cannot be examined, so nothing is put in front
    // then. After a file ending in {"time" the text written is a line break, the new line and its
    // own line break. The lock has to cover this look and the write together.
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        text.insert(text.begin(), '\n');
    const ssize_t written = write(fd, text.data(), text.size());
    // A short write sets no errno, so it is reported as a full disk.
    if (written != static_cast<ssize_t>(text.size())) {
        const int err = written < 0 ? errno : ENOSPC;
        *error = path + ": " + std::strerror(err);
        hr = HRESULT_FROM_ERRNO(err);
    }
    (void)flock(fd, LOCK_UN);
    close(fd);
    return hr;
}

// Keeps one entry per attempt id: the first line fixes its place, each later one replaces its
// content. Lines A started, B started, A ended give A (ended), then B (started).
HRESULT ReadHistory(const std::string& path, std::vector<HistoryEntry>* attempts, size_t* skipped,
                    std::string* error) {
    attempts->clear();
    *skipped = 0;
    // Only a file that does not exist counts as empty; one that exists but cannot be read goes on
    // to the open below and fails there.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return S_OK;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + " cannot be opened";
        return E_FAIL;
    }
    std::map<std::string, size_t> byAttempt;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // With exceptions off, a line that does not parse gives a discarded value, which is no
        // object either, so the one test below covers cut lines and other JSON alike.
        const json parsed = json::parse(line, nullptr, false);
        if (!parsed.is_object()) {
            ++*skipped;
            continue;
        }
        HistoryEntry e = EntryOf(parsed);
        // The index stored is the place the entry gets if it is pushed next. Lines without an id
        // are pushed each time, so they are not merged with one another.
        const auto [it, added] = byAttempt.try_emplace(e.attempt, attempts->size());
        if (added || e.attempt.empty())
            attempts->push_back(std::move(e));
        else
            (*attempts)[it->second] = std::move(e);
    }
    return S_OK;
}

int PrintHistory(bool asJson, std::FILE* out, std::FILE* err) {
    const std::string path = HistoryPath();
    std::vector<HistoryEntry> attempts;
    size_t skipped = 0;
    std::string error;
    if (path.empty() || FAILED(ReadHistory(path, &attempts, &skipped, &error))) {
        std::fprintf(err, "flashwright: the history cannot be read: %s\n",
                     path.empty() ? "no home folder is known" : error.c_str());
        return 1;
    }
    // The notice goes to err, which keeps out pure JSON for a program that reads it.
    if (skipped)
        std::fprintf(err, "flashwright: %zu line%s of %s %s no record (cut by a crash?) and %s left out\n", skipped,
                     skipped == 1 ? "" : "s", path.c_str(), skipped == 1 ? "is" : "are", skipped == 1 ? "is" : "are");
    if (asJson) {
        // Starting from an array makes an empty history print as [] and not as null.
        json all = json::array();
        for (const HistoryEntry& e : attempts) all.push_back(LineJson(e));
        std::fprintf(out, "%s\n", all.dump(2, ' ', false, json::error_handler_t::replace).c_str());
        return 0;
    }
    if (attempts.empty()) std::fprintf(out, "no upgrade is recorded in %s\n", path.c_str());
    for (const HistoryEntry& e : attempts) {
        const MainframeOutcome& m = e.mainframe;
        const bool ended = e.event == kHistoryEnded;
        // The texts joined in these arguments are temporaries that live until the call ends; a
        // c_str() of one kept in a variable would dangle.
        std::fprintf(out, "%s  %-6s  %s%s  %s %s: %s%s\n", e.time.c_str(), e.mode.c_str(), m.entry.c_str(),
                     m.serial.empty() ? "" : (" [" + m.serial + "]").c_str(), e.package.c_str(),
                     e.packageVersion.c_str(), ended ? m.result.c_str() : "no end recorded",
                     ended ? (m.reason.empty() ? "" : (" (" + m.reason + ")").c_str())
                           : " (the program ended during the upload)");
        for (const ImageOutcome& i : m.images)
            std::fprintf(out, "    %s %s.%s: %s%s, %s\n", i.slot.c_str(), i.moduleType.c_str(), i.image.c_str(),
                         i.oldVersion.c_str(), i.newVersion.empty() ? "" : (" -> " + i.newVersion).c_str(),
                         i.result.c_str());
    }
    return 0;
}

}  // namespace flashwright
