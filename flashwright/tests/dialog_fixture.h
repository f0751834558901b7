// The fixture of the dialog tests (Qt Test): one private folder and registry for the test
// program, the servers registered there from the build tree, packages built by vsstool, and a
// script that answers the modal windows the dialog opens.
#pragma once

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/registry.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <dlfcn.h>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace flashwright::ui::test {

namespace fs = std::filesystem;

// Generous bounds: the tests run on loaded machines.
inline constexpr int kWaitMs = 120000;

// The process's private folder and registry, made before any server is created (the
// environment is set once, before other threads run).
class CDialogFixture {
public:
    // Sets COMRT_REGISTRY, KORAX_LOCK_DIR and the simulated bus, joins the apartment and
    // registers the given server libraries. False (with *error) when something is missing.
    bool SetUp(const std::vector<std::string>& servers, QString* error) {
        if (!dir_.isValid()) return Fail(error, "no temporary folder");
        root_ = dir_.path().toStdString();
        fs::create_directories(root_ / "locks");
        fs::create_directories(root_ / "simbus", ec_);
        fs::permissions(root_ / "simbus", fs::perms::owner_all, ec_);
        setenv("COMRT_REGISTRY", (root_ / "registry").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);  // the history of the dialog's upgrades
        setenv("KORAX_LOCK_DIR", (root_ / "locks").c_str(), 1);
        setenv("KORAX3300_USB", "simbus", 1);
        setenv("KORAX3300_SIMBUS", (root_ / "simbus").c_str(), 1);
        setenv("FLASHWRIGHT_INSTANCE", ("fwtest-" + std::to_string(getpid())).c_str(), 1);
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return Fail(error, "CoInitializeEx failed");
        for (const std::string& server : servers) {
            void* library = dlopen(server.c_str(), RTLD_NOW);
            if (!library) return Fail(error, dlerror());
            auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(library, "DllRegisterServer"));
            if (!reg || FAILED(reg())) return Fail(error, "cannot register " + server);
            libraries_[server] = library;
        }
        return true;
    }
    ~CDialogFixture() { CoUninitialize(); }

    fs::path Root() const { return root_; }
    void* Library(const std::string& path) { return libraries_[path]; }

    // A package built by vsstool from files (path inside the package -> bytes), at `path`.
    bool Pack(const fs::path& path, const std::map<std::string, std::string>& files) {
        const fs::path folder = root_ / "packages" / (path.filename().string() + ".d");
        fs::remove_all(folder);
        for (const auto& [name, bytes] : files) {
            fs::create_directories((folder / name).parent_path());
            std::ofstream(folder / name, std::ios::binary) << bytes;
        }
        fs::create_directories(path.parent_path());
        QProcess tool;
        tool.start(QStringLiteral(VSSTOOL),
                   {"pack", "--force", QString::fromStdString(path.string()), QString::fromStdString(folder.string())});
        return tool.waitForFinished(kWaitMs) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

private:
    static bool Fail(QString* error, const std::string& why) {
        *error = QString::fromStdString(why);
        return false;
    }
    QTemporaryDir dir_;
    fs::path root_;
    std::error_code ec_;
    std::map<std::string, void*> libraries_;
};

// Picks the first mainframe in the dialog's box with the keyboard (the box focused, arrow
// down) once the scan has found one, and waits until the table shows `rows` rows. The log-on's
// modal windows are left to the script. False when either did not happen in time.
template <class Dialog>
bool PickFirstMainframe(Dialog& dialog, int rows) {
    auto* box = dialog.template findChild<QComboBox*>(QStringLiteral("1001"));
    if (!box || !QTest::qWaitFor([&] { return box->count() >= 1; }, kWaitMs)) return false;
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Down);
    return QTest::qWaitFor([&] { return dialog.Table().count() == rows; }, kWaitMs);
}

// Text of a button without its mnemonic marks.
inline QString Plain(QString text) {
    return text.remove(QLatin1Char('&'));
}

// Answers the modal windows that open, one step per window in the order expected: a step names
// the window's title and answers it. A window that no step expects is written down and closed,
// so a test never hangs on it. Every window seen is kept as "title: text".
class CModalScript : public QObject {
public:
    using Answer = std::function<void(QWidget*)>;

    CModalScript() {
        connect(&timer_, &QTimer::timeout, this, &CModalScript::Poll);
        timer_.start(10);
    }

    void Expect(const QString& title, Answer answer) { steps_.push_back({title, std::move(answer)}); }
    bool Done() const { return steps_.empty(); }
    const QStringList& Seen() const { return seen_; }
    const QStringList& Unexpected() const { return unexpected_; }

    // Answers: press a button by its text; type into the focused field, then Enter; pick a file.
    static Answer Click(const QString& text) {
        return [text](QWidget* w) {
            for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
                if (Plain(b->text()) == Plain(text) && b->isVisible() && b->isEnabled()) {
                    b->click();
                    return;
                }
            QFAIL(qPrintable(QStringLiteral("no button \"%1\" in \"%2\"").arg(text, w->windowTitle())));
        };
    }
    static Answer Type(const QString& text) {
        return [text](QWidget* w) {
            QWidget* field = w->focusWidget() ? w->focusWidget() : w;
            QTest::keyClicks(field, text);
            QTest::keyClick(field, Qt::Key_Return);
        };
    }
    static Answer Key(Qt::Key key) {
        return [key](QWidget* w) { QTest::keyClick(w->focusWidget() ? w->focusWidget() : w, key); };
    }
    // Types the path into the file name field and presses Enter, as a person would.
    static Answer PickFile(const QString& path) {
        return [path](QWidget* w) {
            auto* name = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setFocus();
            name->setText(path);
            QTest::keyClick(name, Qt::Key_Return);
        };
    }

private:
    void Poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || answered_.contains(w)) return;
        answered_.append(w);
        QString text;
        if (auto* box = qobject_cast<QMessageBox*>(w)) text = box->text();
        seen_ << w->windowTitle() + QStringLiteral(": ") + text;
        if (steps_.empty() || steps_.front().title != w->windowTitle()) {
            unexpected_ << seen_.back();
            QPointer<QWidget> open = w;
            QTimer::singleShot(0, w, [open] {
                if (auto* d = qobject_cast<QDialog*>(open.data())) d->reject();
            });
            return;
        }
        Answer answer = std::move(steps_.front().answer);
        steps_.pop_front();
        // After the window has settled (focus, layout), as a person would answer it.
        QPointer<QWidget> open = w;
        QTimer::singleShot(20, w, [open, answer] {
            if (open) answer(open);
        });
    }

    struct Step {
        QString title;
        Answer answer;
    };
    QTimer timer_;
    std::deque<Step> steps_;
    QList<QPointer<QWidget>> answered_;
    QStringList seen_, unexpected_;
};

}  // namespace flashwright::ui::test
