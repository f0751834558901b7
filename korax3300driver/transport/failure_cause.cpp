// The calling thread's failure note (see failure_cause.h).
#include "transport/failure_cause.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace korax3300 {
namespace {
thread_local FailureCause t_cause;
}  // namespace

void NoteFailureCause(HRESULT result, const char* format, ...) {
    // Longer text is cut to 511 characters plus the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    t_cause.result = result;
    t_cause.text = text;
}

// A plain move would leave the old result behind; the exchange resets it to S_OK.
FailureCause TakeFailureCause() { return std::exchange(t_cause, FailureCause{}); }

// Overwrites any note made meanwhile, so nested scopes unwind to the outermost one's saved note.
IgnoredFailures::~IgnoredFailures() { t_cause = std::move(saved_); }

}  // namespace korax3300
