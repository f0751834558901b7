// UpgradeNotPossibleDlg and its link control.
#include "upgrade_not_possible_dlg.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QUrl>

namespace flashwright::ui {

// Builds two parts that work together: a label that behaves as a link, and a dialog that shows it
// under a fixed message about an upgrade that cannot be done. A left or right press, or Return,
// Enter or Space with the focus, leads to Open, which first emits Opened with the address and then
// hands it to the desktop. Other buttons and keys go on to QLabel. The dialog adds its controls
// first and calls Relayout last.
CLinkLabel::CLinkLabel(const QString& address, QWidget* parent) : QLabel(parent), address_(address) {
    setTextFormat(Qt::RichText);
    // Both placeholders are filled by one arg call, so a %2 or %20 inside the address is not taken
    // for a placeholder. Escaping keeps characters such as & and < from being read as markup.
    setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), address.toHtmlEscaped()));
    // QLabel's own link handling is off, so a press is acted on by mousePressEvent alone.
    setTextInteractionFlags(Qt::NoTextInteraction);
    setCursor(Qt::PointingHandCursor);
    // Without a focus policy the label would get no key events and keyPressEvent would not run.
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(address);
}

void CLinkLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
        event->accept();
        Open();
        return;
    }
    QLabel::mousePressEvent(event);
}

void CLinkLabel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        event->accept();
        Open();
        return;
    }
    QLabel::keyPressEvent(event);
}

void CLinkLabel::Open() {
    emit Opened(address_);
    QDesktopServices::openUrl(QUrl::fromUserInput(address_));
}

UpgradeNotPossibleDlg::UpgradeNotPossibleDlg(const QString& documentationLink, QWidget* parent)
    : CTemplateDialog(parent, QStringLiteral("Firmware Upgrade"), {310, 128}) {
    Icon(1014, QStyle::SP_MessageBoxCritical, 10, 10);
    QLabel* title =
        Static(1008, QStringLiteral("The firmware within this mainframe can’t be upgraded"), 42, 12, 258, 10);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    Static(
        1009,
        QStringLiteral("The current version of the firmware in your mainframe cannot be upgraded with this "
                       "flashwright.\nPlease refer to the tech note “Castrel_Upgrade_Recovery.PDF” for a description "
                       "on how to work around this issue and to update your CASTREL system."),
        42, 28, 258, 44);
    Static(1010, QStringLiteral("This tech note is on your install CD or can be found on Tarkondoc at "), 42, 76, 258,
           8);
    Add(new CLinkLabel(documentationLink), 1027, 42, 87, 258, 9);
    connect(Button(2, QStringLiteral("Close"), 130, 106, 50, 14, true), &QPushButton::clicked, this, &QDialog::reject);
    Relayout();
}

}  // namespace flashwright::ui
