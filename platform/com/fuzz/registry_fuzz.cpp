// The registry's text form from arbitrary bytes (a hand-edited or damaged file): parsing must
// never crash, and what it accepts must write back to text that reads the same.
#include "registry_format.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace comrt::registry::detail;
    Key root;
    size_t line = 0;
    std::string error;
    if (!Parse(std::string_view(reinterpret_cast<const char*>(data), size), &root, &line, &error)) {
        if (line == 0 || error.empty()) std::abort();  // a refusal must say where and why
        return 0;
    }
    const std::string text = Serialize(root);
    Key again;
    if (!Parse(text, &again, &line, &error) || Serialize(again) != text) std::abort();
    return 0;
}
