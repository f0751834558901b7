// CCommandLine: splitting and option lookup.
#include "command_line.h"

#include <cstring>

namespace flashwright {
namespace {

bool IsBreak(char c) {
    // Plain char may be signed; without the cast, UTF-8 bytes above 127 would compare as negative
    // and split tokens.
    return static_cast<unsigned char>(c) <= 32;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void CCommandLine::Clear() {
    copy_.clear();
    positional_.clear();
    options_.clear();
}

void CCommandLine::Parse(std::string_view text) {
    Clear();
    // The tables hold pointers into copy_, so from here on it is only edited in place, never
    // resized.
    copy_.assign(text);
    char* p = copy_.data();
    char* const end = p + text.size();
    while (!Full() && p < end) {
        while (p < end && IsBreak(*p)) ++p;
        if (p >= end) break;
        char* token;
        if (*p == '"') {
            token = p + 1;
            char* const scan = token < end ? token + 1 : end;
            char* const close =
                scan < end ? static_cast<char*>(std::memchr(scan, '"', static_cast<size_t>(end - scan))) : nullptr;
            if (close) {
                *close = '\0';
                p = close + 1;
            } else {
                p = end;
            }
        } else {
            token = p;
            while (p < end && !IsBreak(*p)) ++p;
            // Overwriting the break ends the token in place; a token that reaches the end is
            // closed by the string's own NUL.
            if (p < end) *p++ = '\0';
        }
        // The opening quote is already dropped here, so a quoted "-log=a b" is one option with the
        // text log=a b.
        if (*token == '-' || *token == '/')
            options_.push_back(token + 1);
        else
            positional_.push_back(token);
    }
}

void CCommandLine::Parse(int argc, const char* const* argv) {
    Clear();
    size_t total = 0;
    for (int i = 0; i < argc; ++i) total += std::strlen(argv[i]) + 1;
    // Sized once for all arguments and their NULs, before any pointer into the buffer is taken.
    copy_.resize(total);
    std::vector<size_t> starts;
    size_t at = 0;
    for (int i = 0; i < argc; ++i) {
        const size_t n = std::strlen(argv[i]);
        std::memcpy(copy_.data() + at, argv[i], n + 1);
        starts.push_back(at);
        at += n + 1;
    }
    for (size_t start : starts) {
        if (Full()) break;
        const char* token = copy_.data() + start;
        if (*token == '-') {
            ++token;
            // Both "--name" and "-name" store name, while a bare "--" stores "-".
            if (*token == '-' && token[1] != '\0') ++token;
            options_.push_back(token);
        } else {
            positional_.push_back(token);
        }
    }
}

// When nothing matches, *value keeps what the caller had in it.
bool CCommandLine::FindOption(std::string_view name, std::string* value) const {
    for (const char* option : options_) {
        size_t i = 0;
        while (i < name.size() && option[i] != '\0' && Lower(option[i]) == Lower(name[i])) ++i;
        if (i < name.size()) continue;
        if (option[i] != '\0' && option[i] != '=') continue;
        // For the option Log=a=b and the name log, i stops at 3, on the first '=', and the value
        // is a=b.
        if (value) value->assign(option[i] == '=' ? option + i + 1 : "");
        return true;
    }
    return false;
}

bool CCommandLine::Positional(size_t index, std::string* value) const {
    if (index >= positional_.size()) return false;
    if (value) value->assign(positional_[index]);
    return true;
}

}  // namespace flashwright
