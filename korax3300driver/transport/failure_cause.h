// Why a request failed, in words, for the caller's error information. A result code alone says
// too little: a pulled cable, a mainframe that stopped answering and one that refused the
// request all end as E_FAIL in some operations. The layer that sees the failure notes its cause
// for the calling thread (the driver's objects run on their caller's thread); the automation
// object that returns the result takes it and puts it into the description.
//
// Rules:
//  1. A note replaces the thread's previous one: the last failure of an operation is the one
//     reported (a log-off that follows a refused log-on succeeds and keeps the refusal's note).
//  2. A step whose failure its caller ignores leaves no note (IgnoredFailures): the log-off
//     request of a link that goes down anyway, the registry's search that asks every mainframe,
//     the poll thread's rounds.
//  3. A note is taken once; the error-information step takes it at the end of every method, so
//     no note outlives the method whose requests made it.
//  4. A note explains only the result it was made for, or E_FAIL (the result into which several
//     operations turn any failed request); any other result is described by its own text.
#pragma once

#include <comrt/types.h>

#include <string>

namespace korax3300 {

struct FailureCause {
    HRESULT result = S_OK;  // the failure the text explains; S_OK: no note
    std::string text;       // a sentence for people

    // Whether the note explains `hr` (rule 3).
    bool Explains(HRESULT hr) const { return FAILED(result) && FAILED(hr) && (hr == result || hr == E_FAIL); }
};

// printf-style; replaces the calling thread's note.
void NoteFailureCause(HRESULT result, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The calling thread's note, which is cleared.
FailureCause TakeFailureCause();

// For its lifetime, the notes made on this thread are dropped again: the thread's note is what
// it was before (rule 2).
class IgnoredFailures {
public:
    IgnoredFailures() : saved_(TakeFailureCause()) {}
    ~IgnoredFailures();
    IgnoredFailures(const IgnoredFailures&) = delete;
    IgnoredFailures& operator=(const IgnoredFailures&) = delete;

private:
    FailureCause saved_;
};

}  // namespace korax3300
