// DownGradeWarning: the warning icon, two filled texts and one fixed text, two buttons.
#include "down_grade_warning.h"

namespace flashwright::ui {

// Fills a fixed layout with the mainframe type, the package's version and the required software
// version, then lets the user decide. Each FormatText list supplies the values for the %s marks in
// their order, so type must stay before version. The first button ends the dialog as accepted and
// Cancel as rejected; the caller reads the answer from that result.
DownGradeWarning::DownGradeWarning(const QString& type, const QString& version, const QString& softwareVersion,
                                   QWidget* parent)
    : CTemplateDialog(parent, QStringLiteral("Confirm Downgrade"), {320, 112}) {
    Icon(1014, QStyle::SP_MessageBoxWarning, 10, 10);
    Static(
        1008,
        FormatText(QStringLiteral("Do you want to downgrade the %s firmware version to version %s ?"), {type, version}),
        42, 10, 268, 18);
    Static(1009,
           FormatText(QStringLiteral("BEFORE YOU PROCEED, PLEASE MAKE SURE YOU HAVE ALREADY INSTALLED YOUR SORVANE "
                                     "SOFTWARE.\nTHE REQUIRED VERSION IS %s OR HIGHER."),
                      {softwareVersion}),
           42, 32, 268, 28);
    Static(1010,
           QStringLiteral("* If you do DOWNGRADE to a previous version, some features of the Sorvane software may be "
                          "unavailable."),
           42, 64, 268, 18);
    connect(Button(1, QStringLiteral("&Downgrade anyway"), 162, 91, 76, 14, true), &QPushButton::clicked, this,
            &QDialog::accept);
    connect(Button(2, QStringLiteral("Cancel"), 244, 91, 66, 14), &QPushButton::clicked, this, &QDialog::reject);
    // Runs once all texts are set, since the layout measures them to size the labels.
    Relayout();
}

}  // namespace flashwright::ui
