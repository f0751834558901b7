// CRebootDlg: start the wait once shown, tick once a second.
#include "reboot_dlg.h"

#include <QProgressBar>

namespace flashwright::ui {

CRebootDlg::CRebootDlg(IRebootWait& wait, const QString& mainframe, QWidget* parent, int tickMs)
    : CTemplateDialog(parent, QStringLiteral("Installing Firmware..."), {270, 74}), wait_(wait) {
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

void CRebootDlg::showEvent(QShowEvent* event) {
    CTemplateDialog::showEvent(event);
    if (started_) return;
    started_ = true;
    // Starting sends the reboot: after the dialog has been drawn, not before.
    QTimer::singleShot(0, this, [this] {
        wait_.Start();
        timer_.start();
    });
}

void CRebootDlg::Tick() {
    if (wait_.HasReturned()) {
        timer_.stop();
        accept();
    } else if (++ticks_ >= kInstallingTicks) {
        timer_.stop();
        reject();
    }
}

}  // namespace flashwright::ui
