// CRebootDlg (dialog 132, "Installing Firmware..."): shown while a mainframe reboots into its
// new firmware, until the mainframe announces itself again.
//
// Once it is on the screen it starts the reboot wait (IRebootWait::Start arms the wait for the
// awaited mainframe and sends the reboot) and a timer that ticks every second: a tick that finds
// the mainframe back ends the dialog with OK (Accepted); the 121st tick without it ends it with
// cancel (Rejected), so the wait gives up after two minutes. Nothing here blocks: the wait is
// only asked, never waited on, so the marquee runs and the window redraws.
#pragma once

#include "template_dialog.h"
#include "upgrade_ui.h"

#include <QTimer>

namespace flashwright::ui {

class CRebootDlg final : public CTemplateDialog {
public:
    // mainframe: the entry text of the mainframe being rebooted. tickMs: the tick's period (a
    // test shortens it).
    CRebootDlg(IRebootWait& wait, const QString& mainframe, QWidget* parent = nullptr, int tickMs = kInstallingTickMs);

    int Ticks() const { return ticks_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Tick();

    IRebootWait& wait_;
    QTimer timer_;
    bool started_ = false;
    int ticks_ = 0;
};

}  // namespace flashwright::ui
