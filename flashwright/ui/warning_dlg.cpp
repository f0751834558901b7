// CWarningDlg: the warning icon, three filled and four fixed texts, two buttons.
#include "warning_dlg.h"

namespace flashwright::ui {

// Lays out a fixed-size warning with two buttons, filling the package's version into the first
// text and the required software version into two later ones. The controls are placed by explicit
// coordinates, and Relayout is called once they have been added. The caller learns the choice from
// the dialog's result: the upgrade button accepts and the cancel button rejects.
CWarningDlg::CWarningDlg(const QString& version, const QString& softwareVersion, QWidget* parent)
    : CTemplateDialog(parent, QStringLiteral("Firmware Upgrade Warning"), {468, 170}) {
    Icon(1014, QStyle::SP_MessageBoxWarning, 10, 10);
    Static(1008,
           FormatText(QStringLiteral("You are going to upgrade your Castrel / OBR series firmware version to %s."),
                      {version}),
           42, 10, 416, 10);
    // The same softwareVersion fills the %s here and in control 1011, so the two texts cannot name
    // different versions.
    Static(1009,
           FormatText(QStringLiteral("BEFORE YOU PROCEED, PLEASE MAKE SURE YOU HAVE ALREADY UPGRADED YOUR SORVANE "
                                     "SOFTWARE.\nTHE REQUIRED VERSION IS %s OR HIGHER."),
                      {softwareVersion}),
           42, 26, 416, 20);
    Static(1010,
           QStringLiteral("* If you have NOT updated your Sorvane software already, please terminate firmware upgrade "
                          "by pressing CANCEL UPDATE and update Sorvane software first."),
           42, 52, 416, 18);
    Static(1011,
           FormatText(QStringLiteral("* If you have already updated your Sorvane software  to version %s, please press "
                                     "UPDATE to proceed."),
                      {softwareVersion}),
           42, 72, 416, 18);
    Static(1012, QStringLiteral("Note:"), 42, 96, 40, 8);
    Static(1013,
           QStringLiteral("If you update your firmware now WITHOUT the Sorvane software being already updated, you may "
                          "encounter problems during software update"),
           42, 106, 416, 18);
    // Control 1015 continues the sentence begun in control 1013, and its top edge of 124 is where
    // 1013 ends (106 + 18). Move or reword the two together.
    Static(
        1015,
        QStringLiteral("or you may find that you are out of maintenance and not allowed to upgrade. This may lead to "
                       "hardware not longer usable without service."),
        42, 124, 416, 18);
    connect(Button(1, QStringLiteral("&Upgrade"), 318, 149, 66, 14, true), &QPushButton::clicked, this,
            &QDialog::accept);
    connect(Button(2, QStringLiteral("Cancel Upgrade"), 392, 149, 66, 14), &QPushButton::clicked, this,
            &QDialog::reject);
    Relayout();
}

}  // namespace flashwright::ui
