// CRebootDlg (dialog 132, "Installing Firmware..."): shown while a mainframe reboots into its
// new firmware, until the mainframe announces itself again.
//
// On opening it makes an unsignalled auto-reset event and hands it to `arm`, which arms the
// reboot wait (the mainframe list signals the event when the awaited mainframe is announced)
// and asks the mainframe to reboot. A timer then ticks every second: a tick that finds the event
// signalled ends the dialog with OK (Accepted); the 121st tick without it ends it with cancel
// (Rejected), so the wait gives up after two minutes. `disarm` runs when the dialog ends, however
// it ends, so nothing signals an event that no longer exists. The marquee shows that work goes on.
#pragma once

#include "template_dialog.h"

#include <os/event.h>

#include <QTimer>

#include <functional>

namespace flashwright::ui {

class CRebootDlg final : public CTemplateDialog {
public:
    static constexpr int kTickMs = 1000;
    static constexpr int kMaxTicks = 120;  // the tick after these gives up

    // mainframe: the entry text of the mainframe being rebooted. tickMs: the tick's period (a
    // test shortens it).
    CRebootDlg(const QString& mainframe, std::function<void(os::AutoResetEvent*)> arm, std::function<void()> disarm,
               QWidget* parent = nullptr, int tickMs = kTickMs);
    ~CRebootDlg() override;

    int Ticks() const { return ticks_; }
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Tick();

    os::AutoResetEvent event_;
    std::function<void(os::AutoResetEvent*)> arm_;
    std::function<void()> disarm_;
    QTimer timer_;
    bool armed_ = false;
    int ticks_ = 0;
};

}  // namespace flashwright::ui
