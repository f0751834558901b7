// CWarningDlg (dialog 130, "Firmware Upgrade Warning"): shown when a package is loaded, before
// anything else happens, unless warnings are switched off or the package is for the KORAX3300.
// It names the package's firmware version and the lowest measurement-software version that
// works with it; anything but its upgrade button (OK) ends the program.
#pragma once

#include "template_dialog.h"

namespace flashwright::ui {

class CWarningDlg final : public CTemplateDialog {
public:
    // version: the package's Version; softwareVersion: the lowest Sorvane version it needs.
    CWarningDlg(const QString& version, const QString& softwareVersion, QWidget* parent = nullptr);
};

}  // namespace flashwright::ui
