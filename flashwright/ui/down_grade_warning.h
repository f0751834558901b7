// DownGradeWarning (dialog 131, "Confirm Downgrade"): asked once per plan, when the first row
// whose package image is older than the module's firmware is met. OK ("Downgrade anyway")
// lets the plan mark downgrades; anything else refuses that row and every later one.
#pragma once

#include "template_dialog.h"

namespace flashwright::ui {

class DownGradeWarning final : public CTemplateDialog {
public:
    // type: the mainframe's type; version: the package's Version; softwareVersion: the
    // package's SorvaneVersion (an empty value stays empty in the text).
    DownGradeWarning(const QString& type, const QString& version, const QString& softwareVersion,
                     QWidget* parent = nullptr);
};

}  // namespace flashwright::ui
