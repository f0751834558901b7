// Settings of the dialogs, kept under the program's registry key (kProgramSettingsKey) in the
// component runtime's registry beside the log-on settings, each with a default used while it is
// not set.
//
// | Setting                                   | Registry value     | Default                  |
// |-------------------------------------------|--------------------|--------------------------|
// | address the cannot-be-upgraded dialog's   | DocumentationLink  | kDefaultDocumentationLink|
// | link opens (the recovery tech note)       |                    |                          |
// | refuse packages that are not signed by a  | RequireSignature   | 0 (unsigned ones are     |
// | trusted key (dialog and exports)          | (1 = refuse)       | used, as before)         |
#pragma once

#include "logon_settings.h"

#include <string>

namespace flashwright {

// A placeholder: a deployment sets the address of its own documentation server.
inline constexpr const char* kDefaultDocumentationLink = "https://tarkondoc.example/Castrel_Upgrade_Recovery.PDF";

// The documentation address as the registry has it now (the default when it is not set or empty).
std::string DocumentationLink();

// True when RequireSignature is set to anything but 0.
bool RequireSignature();

}  // namespace flashwright
