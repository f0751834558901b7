// UpgradeNotPossibleDlg (dialog 133, "Firmware Upgrade"): says that the mainframe's firmware
// cannot be upgraded with this program (its protocol version is one the package refuses to
// upgrade from) and where the tech note on working around it is found.
//
// The documentation link (control 1027) shows an address that is a setting of the program;
// clicking it with either mouse button, or Enter/Space when it has the keyboard focus, opens the
// address in the desktop's default browser.
#pragma once

#include "template_dialog.h"

#include <QLabel>

namespace flashwright::ui {

// A link control: a text that opens its address when clicked with the left or right button.
class CLinkLabel final : public QLabel {
    Q_OBJECT
public:
    explicit CLinkLabel(const QString& address, QWidget* parent = nullptr);
    const QString& Address() const { return address_; }

signals:
    void Opened(const QString& address);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Open();
    QString address_;
};

class UpgradeNotPossibleDlg final : public CTemplateDialog {
public:
    explicit UpgradeNotPossibleDlg(const QString& documentationLink, QWidget* parent = nullptr);
};

}  // namespace flashwright::ui
