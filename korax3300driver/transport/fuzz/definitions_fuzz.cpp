// Fuzz target: a message definition file "Korax3300Messages.ini" of any content, and every
// message it defines described from a header block made of the file's first bytes.
#include "transport/message_definitions.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korax3300::CMessageDefinitions defs;
    std::string why;
    std::vector<std::string> warnings;
    if (!defs.Parse({data, size}, &why, &warnings)) return 0;
    korax3300::HeaderBlock block{};
    std::memcpy(block.data(), data, std::min(size, block.size()));
    size_t total = 0;
    for (const auto& def : defs.Messages()) {
        total += defs.Describe(def, block, true).size();
        total += defs.Describe(def, block, false).size();
    }
    return total == 1 ? 1 : 0;
}
