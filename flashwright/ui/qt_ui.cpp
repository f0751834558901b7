// libflashwright_qt.so: flashwright's face on a display, loaded by main.cpp only when there is
// one, so that a headless export never pays for loading Qt.
//
// FlashwrightCreateQtUi makes the QApplication (from a copy of the arguments: Qt takes its own
// options out of the list it is given) and the Qt form of IStartupUi: information and warning
// boxes with the application's title, and the main dialog (CFlashwrightDlg). Its exit code is
// 0 when the dialog ends by finishing (or without a package), 1 when it ends because the driver
// is missing or busy or a KORAX3300 upgrade failed. FlashwrightDestroyQtUi ends both.
#include "flashwright_app.h"
#include "flashwright_dlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <memory>
#include <vector>

namespace {

using flashwright::CCommandLine;
using flashwright::CFlashwrightApp;

class QtUi final : public flashwright::IStartupUi {
public:
    QtUi(int argc, char** argv) : argv_(argv, argv + argc), argc_(argc) {
        argv_.push_back(nullptr);
        app_ = std::make_unique<QApplication>(argc_, argv_.data());
    }

    void ShowInformation(const std::string& text, const std::string& detail) override {
        QMessageBox box(QMessageBox::Information, CFlashwrightApp::kTitle, QString::fromStdString(text),
                        QMessageBox::Ok);
        if (!detail.empty()) box.setInformativeText(QString::fromStdString(detail));
        box.exec();
    }
    void ShowWarning(const std::string& text) override {
        QMessageBox::warning(nullptr, CFlashwrightApp::kTitle, QString::fromStdString(text));
    }
    // The main dialog splits the process's command line again, as its own copy.
    int RunMainDialog(CFlashwrightApp& app, const CCommandLine&) override {
        flashwright::ui::CFlashwrightDlg dialog(app);
        return dialog.Run() == flashwright::kDialogFailure ? flashwright::kExitFailed : flashwright::kExitOk;
    }

private:
    std::vector<char*> argv_;
    int argc_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) flashwright::IStartupUi* FlashwrightCreateQtUi(int argc,
                                                                                                 char** argv) {
    try {
        return new QtUi(argc, argv);
    } catch (...) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) void FlashwrightDestroyQtUi(flashwright::IStartupUi* ui) {
    delete ui;
}
