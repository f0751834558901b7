// Settings of the dialogs, read from the registry.
#include "dialog_settings.h"

#include <comrt/registry.h>

namespace flashwright {

std::string DocumentationLink() {
    const auto value = comrt::registry::GetValue(kProgramSettingsKey, "DocumentationLink");
    return value && !value->empty() ? *value : kDefaultDocumentationLink;
}

}  // namespace flashwright
