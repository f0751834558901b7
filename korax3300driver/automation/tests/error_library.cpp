// A stand-in for the family's error-message library: a loadable file with a message table,
// which a test registers under the library's type-library key.
#include <comrt/message.h>
#include <comrt/types.h>

#include <iterator>

namespace {
constexpr comrt::MessageTableEntry kTexts[] = {
    {0x81063601u, 0, u"The error-message library's text for 0x81063601\r\n"},
};
}  // namespace

COMRT_EXPORT const comrt::MessageTableEntry* ComrtMessageTable(size_t* count) {
    *count = std::size(kTexts);
    return kTexts;
}
