// CPasswordDlg (dialog 129, "Enter Mainframe Password"): asks for the mainframe's password when
// none of the log-on's own passwords worked. The edit masks what is typed and starts empty; its
// text is the result.
#pragma once

#include "template_dialog.h"

#include <QLineEdit>

namespace flashwright::ui {

class CPasswordDlg final : public CTemplateDialog {
public:
    explicit CPasswordDlg(QWidget* parent = nullptr);
    QString Password() const { return edit_->text(); }

private:
    QLineEdit* edit_;
};

}  // namespace flashwright::ui
