// CAboutDlg (dialog 100, "About flashwright"): the program's icon and its file version, from
// the main dialog's window menu.
#pragma once

#include "template_dialog.h"

namespace flashwright::ui {

// The program's version as "%d.%02d.%04d": major, minor and build.
QString ProgramVersionText();

class CAboutDlg final : public CTemplateDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace flashwright::ui
