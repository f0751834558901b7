// Checks the dialog tests share: texts that fit their controls, controls that do not overlap,
// and colours in a drawn image.
#pragma once

#include "upgrade_not_possible_dlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QStyle>
#include <QWidget>
#include <QtTest>

#include <cstdlib>

namespace flashwright::ui::test {

inline QString WithoutMnemonic(QString text) {
    return text.replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1"));
}

// Every text of a direct child of the dialog fits inside it, measured with its own font.
inline void CheckNoClippedTexts(QWidget* dialog) {
    for (QWidget* w : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QString where = dialog->windowTitle() + QStringLiteral(" / ") + w->objectName();
        QVERIFY2(dialog->rect().contains(w->geometry()), qPrintable(where + " lies outside the dialog"));
        const QFontMetrics fm(w->font());
        if (auto* link = qobject_cast<CLinkLabel*>(w)) {
            QVERIFY2(fm.horizontalAdvance(link->Address()) <= link->contentsRect().width(), qPrintable(where));
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->text().isEmpty() || label->property("elided").toBool()) continue;
            // The text is drawn inside the margin and, for a framed label, an indent on the
            // sides it is aligned to.
            QRect box =
                label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
            int indent = label->indent();
            if (indent < 0) indent = label->frameWidth() > 0 ? fm.horizontalAdvance(QLatin1Char('x')) / 2 : 0;
            if (label->alignment() & Qt::AlignTop) box.setTop(box.top() + indent);
            if (label->alignment() & Qt::AlignLeft) box.setLeft(box.left() + indent);
            const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0) |
                              (label->buddy() ? Qt::TextShowMnemonic : 0);
            const QRect need = fm.boundingRect(QRect(0, 0, box.width(), 100000), flags, label->text());
            QVERIFY2(need.width() <= box.width() && need.height() <= box.height(),
                     qPrintable(QStringLiteral("%1: text needs %2x%3, has %4x%5")
                                    .arg(where)
                                    .arg(need.width())
                                    .arg(need.height())
                                    .arg(box.width())
                                    .arg(box.height())));
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            const int margin = w->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w);
            const int text = fm.horizontalAdvance(WithoutMnemonic(button->text()));
            QVERIFY2(
                text + margin <= w->width() && fm.height() <= w->height(),
                qPrintable(QStringLiteral("%1: text needs %2, has %3").arg(where).arg(text + margin).arg(w->width())));
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            QVERIFY2(fm.height() <= combo->height(), qPrintable(where));
        }
    }
}

// No two direct children of the dialog cover the same pixel.
inline void CheckNoOverlaps(QWidget* dialog) {
    const auto children = dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (qsizetype i = 0; i < children.size(); ++i)
        for (qsizetype j = i + 1; j < children.size(); ++j)
            QVERIFY2(!children[i]->geometry().intersects(children[j]->geometry()),
                     qPrintable(QStringLiteral("%1: %2 overlaps %3")
                                    .arg(dialog->windowTitle(), children[i]->objectName(), children[j]->objectName())));
}

// Some pixel of the area is the colour, each channel within `tolerance` (text is drawn
// antialiased: only some of its pixels have the pen's exact colour).
inline bool ContainsColour(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 0) {
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c(image.pixel(x, y));
            if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance)
                return true;
        }
    return false;
}

}  // namespace flashwright::ui::test
