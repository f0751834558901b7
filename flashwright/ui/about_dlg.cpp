// CAboutDlg: icon, name, version, OK.
#include "about_dlg.h"

#include "program_icon.h"

namespace flashwright::ui {

// Builds a small modal box from the program's icon and its compiled-in version numbers. The
// version text pads minor to two digits and build to four, so 1, 2, 34 reads "1.02.0034".
QString ProgramVersionText() {
    return QString::asprintf("%d.%02d.%04d", FLASHWRIGHT_VERSION_MAJOR, FLASHWRIGHT_VERSION_MINOR,
                             FLASHWRIGHT_VERSION_BUILD);
}

CAboutDlg::CAboutDlg(QWidget* parent) : CTemplateDialog(parent, QStringLiteral("About flashwright"), {235, 55}) {
    auto* icon = new QLabel;
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(ProgramIcon().pixmap(size, size));
    Add(icon, -1, 11, 17, 21, 20);
    Static(-1, QStringLiteral("flashwright Version"), 40, 14, 70, 8);
    Static(1022, ProgramVersionText(), 112, 14, 50, 8);
    connect(Button(1, QStringLiteral("OK"), 178, 7, 50, 14, true), &QPushButton::clicked, this, &QDialog::accept);
    // Comes last, so that the layout covers all the controls added above.
    Relayout();
}

}  // namespace flashwright::ui
