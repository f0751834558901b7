// Settings of the dialogs, read from the registry.
#include "dialog_settings.h"

#include <comrt/registry.h>

namespace flashwright {

std::string DocumentationLink() {
    const auto value = comrt::registry::GetValue(kProgramSettingsKey, "DocumentationLink");
    return value && !value->empty() ? *value : kDefaultDocumentationLink;
}

bool RequireSignature() {
    // A value that is set but no number counts as set: a mistyped safety setting stays on.
    const auto value = comrt::registry::GetValue(kProgramSettingsKey, "RequireSignature");
    if (!value || value->empty()) return false;
    return comrt::registry::GetDword(kProgramSettingsKey, "RequireSignature").value_or(1) != 0;
}

}  // namespace flashwright
