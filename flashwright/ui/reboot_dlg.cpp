// CRebootDlg: arm the wait on opening, tick once a second, disarm on closing.
#include "reboot_dlg.h"

#include <QProgressBar>

namespace flashwright::ui {

CRebootDlg::CRebootDlg(const QString& mainframe, std::function<void(os::AutoResetEvent*)> arm,
                       std::function<void()> disarm, QWidget* parent, int tickMs)
    : CTemplateDialog(parent, QStringLiteral("Installing Firmware..."), {270, 74}),
      arm_(std::move(arm)),
      disarm_(std::move(disarm)) {
    Icon(1025, QStyle::SP_MessageBoxWarning, 10, 10);
    Static(1024,
           FormatText(QStringLiteral("The new firmware is being installed in the acquisition system. This may take "
                                     "several minutes"),
                      {mainframe}),
           42, 10, 218, 18);
    Static(-1,
           QStringLiteral("Please wait until the process is finished. Do not turn off the power while installing the "
                          "firmware."),
           42, 32, 218, 18);
    auto* marquee = Add(new QProgressBar, 1005, 42, 56, 218, 9);
    marquee->setRange(0, 0);  // no range: the bar runs as a marquee
    marquee->setTextVisible(false);
    Relayout();
    timer_.setInterval(tickMs);
    connect(&timer_, &QTimer::timeout, this, &CRebootDlg::Tick);
}

CRebootDlg::~CRebootDlg() {
    if (armed_ && disarm_) disarm_();
}

void CRebootDlg::showEvent(QShowEvent* event) {
    CTemplateDialog::showEvent(event);
    if (armed_) return;
    armed_ = true;
    timer_.start();
    // Arming asks the mainframe to reboot: after the dialog has been drawn, not before.
    QTimer::singleShot(0, this, [this] {
        if (arm_) arm_(&event_);
    });
}

void CRebootDlg::Tick() {
    if (event_.Wait(0)) {
        accept();
        return;
    }
    if (++ticks_ > kMaxTicks) reject();
}

void CRebootDlg::done(int result) {
    timer_.stop();
    if (armed_ && disarm_) {
        disarm_();
        disarm_ = nullptr;
    }
    CTemplateDialog::done(result);
}

}  // namespace flashwright::ui
