// CPasswordDlg: a label, a masked edit, OK and Cancel.
#include "password_dlg.h"

namespace flashwright::ui {

// Builds the form in dialog units and connects OK to accept and Cancel to reject, so the dialog's
// result tells whether the typed text counts. Relayout comes after the last control is added, then
// the edit takes the focus.
CPasswordDlg::CPasswordDlg(QWidget* parent)
    : CTemplateDialog(parent, QStringLiteral("Enter Mainframe Password"), {186, 54}) {
    QLabel* label = Static(-1, QStringLiteral("Password:"), 7, 10, 40, 8);
    edit_ = Add(new QLineEdit, 1002, 50, 7, 129, 14);
    edit_->setEchoMode(QLineEdit::Password);
    label->setBuddy(edit_);
    connect(Button(1, QStringLiteral("OK"), 75, 33, 50, 14, true), &QPushButton::clicked, this, &QDialog::accept);
    connect(Button(2, QStringLiteral("Cancel"), 129, 33, 50, 14), &QPushButton::clicked, this, &QDialog::reject);
    Relayout();
    edit_->setFocus();
}

}  // namespace flashwright::ui
