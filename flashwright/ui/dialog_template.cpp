// CDialogTemplate: dialog units to pixels, then room for every text.
#include "dialog_template.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>

namespace flashwright::ui {
namespace {

// a × b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
    const long long p = static_cast<long long>(a) * b;
    return static_cast<int>(p >= 0 ? (2 * p + c) / (2 * c) : -((-2 * p + c) / (2 * c)));
}

bool OverlapsVertically(const QRect& a, const QRect& b) {
    return a.top() < b.top() + b.height() && b.top() < a.top() + a.height();
}

// The size a control needs for its text within a rectangle of the given width; an empty size
// where nothing limits it.
QSize Needed(QWidget* widget, const QRect& rect) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (!label->pixmap().isNull()) return label->pixmap().deviceIndependentSize().toSize();
        // A field whose text changes while the dialog is open keeps room for that many lines.
        if (const int lines = label->property("reserveLines").toInt(); lines > 0) {
            const QString text = label->text();
            QStringList sample;
            for (int i = 0; i < lines; ++i) sample << QStringLiteral("Xg");
            label->setText(sample.join(QLatin1Char('\n')));
            const int height = label->heightForWidth(rect.width());
            label->setText(text);
            return {0, height};
        }
        if (label->text().isEmpty() || label->property("elided").toBool()) return {};
        if (label->wordWrap()) return {rect.width(), label->heightForWidth(rect.width())};
        return label->sizeHint();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->sizeHint();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return {0, edit->sizeHint().height()};
    return {};
}

}  // namespace

DialogBaseUnits BaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}

QRect MapDialogRect(const QRect& u, DialogBaseUnits units) {
    // Edges, not sizes, are converted, so controls that touch in dialog units touch in pixels.
    const int left = MulDiv(u.x(), units.x, 4), top = MulDiv(u.y(), units.y, 8);
    return QRect(left, top, MulDiv(u.x() + u.width(), units.x, 4) - left, MulDiv(u.y() + u.height(), units.y, 8) - top);
}

void CDialogTemplate::AddWidget(QWidget* widget, const QRect& units) {
    widget->setParent(dialog_);
    if (widget->focusPolicy() & Qt::TabFocus) {
        for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
            if (it->widget->focusPolicy() & Qt::TabFocus) {
                QWidget::setTabOrder(it->widget, widget);
                break;
            }
        }
    }
    items_.push_back({widget, units, {}});
}

void CDialogTemplate::Layout() {
    const DialogBaseUnits units = BaseUnits(dialog_->font());
    const QRect client = MapDialogRect(QRect(QPoint(0, 0), size_), units);
    std::vector<QRect> given;
    for (auto& item : items_) {
        item.rect = MapDialogRect(item.units, units);
        // A combo box's height in a template includes its drop-down list; the box is as tall as
        // its edit field.
        if (auto* combo = qobject_cast<QComboBox*>(item.widget)) item.rect.setHeight(combo->sizeHint().height());
        given.push_back(item.rect);
    }

    // Top to bottom, left to right, so a push reaches the controls after it before they are fitted.
    std::vector<size_t> order(items_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return given[a].top() != given[b].top() ? given[a].top() < given[b].top() : given[a].left() < given[b].left();
    });
    for (size_t a : order) {
        QRect& rect = items_[a].rect;
        const QSize need = Needed(items_[a].widget, rect);
        if (need.width() > rect.width()) {
            const int oldRight = rect.left() + rect.width();
            rect.setWidth(need.width());
            for (size_t b = 0; b < items_.size(); ++b) {
                QRect& other = items_[b].rect;
                if (b == a || other.left() < oldRight || !OverlapsVertically(rect, other)) continue;
                const int gap = std::max(0, given[b].left() - (given[a].left() + given[a].width()));
                const int shift = rect.left() + rect.width() + gap - other.left();
                if (shift > 0) other.translate(shift, 0);
            }
        }
        if (need.height() > rect.height()) {
            const int oldBottom = rect.top() + rect.height();
            const int grow = need.height() - rect.height();
            rect.setHeight(need.height());
            for (size_t b = 0; b < items_.size(); ++b)
                if (b != a && items_[b].rect.top() >= oldBottom) items_[b].rect.translate(0, grow);
        }
    }

    // The dialog keeps the margins it had around its controls; controls that spanned more than
    // half of it keep their distance to its right edge.
    int givenRight = 0, givenBottom = 0, right = 0, bottom = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        givenRight = std::max(givenRight, given[i].left() + given[i].width());
        givenBottom = std::max(givenBottom, given[i].top() + given[i].height());
        right = std::max(right, items_[i].rect.left() + items_[i].rect.width());
        bottom = std::max(bottom, items_[i].rect.top() + items_[i].rect.height());
    }
    const int width = std::max(client.width(), right + std::max(0, client.width() - givenRight));
    const int height = std::max(client.height(), bottom + std::max(0, client.height() - givenBottom));
    for (size_t i = 0; i < items_.size(); ++i) {
        QRect& rect = items_[i].rect;
        if (given[i].width() * 2 > client.width()) {
            const int margin = client.width() - (given[i].left() + given[i].width());
            rect.setWidth(std::max(rect.width(), width - margin - rect.left()));
        }
        items_[i].widget->setGeometry(rect);
    }
    dialog_->setFixedSize(width, height);
}

QRect CDialogTemplate::Placed(const QWidget* widget) const {
    for (const auto& item : items_)
        if (item.widget == widget) return item.rect;
    return {};
}

}  // namespace flashwright::ui
