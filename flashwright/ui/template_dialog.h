// CTemplateDialog: the base of flashwright's dialogs, a fixed-size QDialog whose controls are
// placed from dialog units (CDialogTemplate) in the desktop's font and placed again whenever
// that font changes.
//
// Controls are named after their dialog ids ("1008"), so that the program and its tests find
// them as the original finds them by id. The button made the default answers Enter; Escape
// rejects the dialog (the dialogs that must do more on Escape override reject()).
#pragma once

#include "dialog_template.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QStyle>

namespace flashwright::ui {

// A text with printf-style %s placeholders filled in order (a missing value leaves "").
QString FormatText(const QString& format, const QStringList& values);

class CTemplateDialog : public QDialog {
public:
    CTemplateDialog(QWidget* parent, const QString& caption, QSize dialogUnits);

    // Places the controls again (after the constructor has added them, and on font changes).
    void Relayout() { template_.Layout(); }

protected:
    template <class W>
    W* Add(W* widget, int id, int x, int y, int cx, int cy) {
        if (id >= 0) widget->setObjectName(QString::number(id));
        return template_.Add(widget, x, y, cx, cy);
    }
    // A static text; it wraps when its box is taller than one line.
    QLabel* Static(int id, const QString& text, int x, int y, int cx, int cy);
    // A message-box icon at x, y.
    QLabel* Icon(int id, QStyle::StandardPixmap icon, int x, int y);
    QPushButton* Button(int id, const QString& text, int x, int y, int cx, int cy, bool isDefault = false);

    void changeEvent(QEvent* event) override;

private:
    CDialogTemplate template_;
};

}  // namespace flashwright::ui
