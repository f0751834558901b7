// CTemplateDialog: controls from dialog units, laid out again on font changes.
#include "template_dialog.h"

#include <QEvent>

namespace flashwright::ui {

// Gives the dialogs their shared parts: text filling, and helpers that create a label, icon or
// button and hand it to the template through Add. The template keeps the positions, so a font
// change needs only another Layout.
QString FormatText(const QString& format, const QStringList& values) {
    QString out;
    qsizetype next = 0, from = 0;
    for (;;) {
        const qsizetype at = format.indexOf(QStringLiteral("%s"), from);
        if (at < 0) break;
        out += format.mid(from, at - from);
        if (next < values.size()) out += values[next];
        ++next;
        // The search goes on in the format, past the placeholder, so a %s inside an inserted value
        // stays as it is: "%s-%s" with the single value "a%s" gives "a%s-".
        from = at + 2;
    }
    return out + format.mid(from);
}

CTemplateDialog::CTemplateDialog(QWidget* parent, const QString& caption, QSize dialogUnits)
    : QDialog(parent), template_(this, dialogUnits) {
    setWindowTitle(caption);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

QLabel* CTemplateDialog::Static(int id, const QString& text, int x, int y, int cx, int cy) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Heights are in dialog units: a label 8 high stays on one line, one 18 high wraps.
    label->setWordWrap(cy > 12);
    label->setTextFormat(Qt::PlainText);
    return Add(label, id, x, y, cx, cy);
}

QLabel* CTemplateDialog::Icon(int id, QStyle::StandardPixmap icon, int x, int y) {
    auto* label = new QLabel;
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    label->setPixmap(style()->standardIcon(icon, nullptr, this).pixmap(size, size));
    return Add(label, id, x, y, 21, 20);
}

QPushButton* CTemplateDialog::Button(int id, const QString& text, int x, int y, int cx, int cy, bool isDefault) {
    auto* button = new QPushButton(text);
    button->setDefault(isDefault);
    return Add(button, id, x, y, cx, cy);
}

void CTemplateDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The base class handles the event first; the controls are then placed for the new font.
    if (event->type() == QEvent::FontChange) template_.Layout();
}

}  // namespace flashwright::ui
