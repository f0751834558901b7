// CMyListBox and the drawing of its items.
#include "my_list_box.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <cmath>

namespace flashwright::ui {
namespace {

// Each item is stored as one tabbed line plus a row number, and painting turns both into columns
// and colours. AddItem stores the row under kRowRole; the delegate's paint reads it back, gets the
// colours from ItemColoursFor and cuts the line at the list's tab positions. Until SetTabStops has
// supplied positions, paint fills the background but draws no text.
constexpr double kSelectionWeight = 167.0 / 255.0;

// Handles one colour channel. With text 0 on background 215, 167/255 * 215 is about 140.8, so the
// result is 141.
int Blend(int text, int background) {
    return static_cast<int>(std::lround((1.0 - kSelectionWeight) * text + kSelectionWeight * background));
}

}  // namespace

ItemColours ItemColoursFor(bool hasRow, int position, bool selected) {
    ItemColours c;
    if (hasRow) {
        c.background = position % 2 ? QColor(255, 255, 255) : QColor(215, 255, 235);
        c.text = QColor(0, 0, 0);
    } else {
        c.background = QColor(255, 255, 0);
        c.text = QColor(255, 170, 170);
    }
    // This follows the choice above because the blend needs both colours: a selected item with a
    // row at an even position becomes (141,167,154).
    if (selected) {
        c.background = QColor(Blend(c.text.red(), c.background.red()), Blend(c.text.green(), c.background.green()),
                              Blend(c.text.blue(), c.background.blue()));
    }
    return c;
}

void CMyListBoxDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* list = qobject_cast<const CMyListBox*>(option.widget);
    const bool hasRow = index.data(CMyListBox::kRowRole).toInt() >= 0;
    const ItemColours colours = ItemColoursFor(hasRow, index.row(), option.state & QStyle::State_Selected);
    // The view uses the same painter for other items, so the pen and font set here are undone by
    // restore().
    painter->save();
    painter->fillRect(option.rect, colours.background);
    painter->setPen(colours.text);
    painter->setFont(option.font);

    // Each field that a tab ends starts at the next tab position; what follows the last tab is
    // not drawn. A field is cut short (with an ellipsis) where the next column begins.
    const QString line = index.data(Qt::DisplayRole).toString();
    const std::vector<int> none;
    const std::vector<int>& stops = list ? list->TabStops() : none;
    const int gap = option.fontMetrics.averageCharWidth() / 2;
    qsizetype start = 0;
    for (size_t field = 0; field < stops.size(); ++field) {
        const qsizetype tab = line.indexOf(u'\t', start);
        if (tab < 0) break;
        const int left = option.rect.left() + stops[field];
        // With positions 4 and 60 and a gap of 3, the first field runs from 4 to 57. Positions
        // closer together than the gap give a negative width, which the max calls below turn into
        // 0.
        const int right = field + 1 < stops.size() ? option.rect.left() + stops[field + 1] - gap : option.rect.right();
        const QString text =
            option.fontMetrics.elidedText(line.mid(start, tab - start), Qt::ElideRight, std::max(0, right - left));
        painter->drawText(QRect(left, option.rect.top(), std::max(0, right - left), option.rect.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
        start = tab + 1;
    }
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.backgroundColor = colours.background;
        const QStyle* style = option.widget ? option.widget->style() : nullptr;
        if (style) style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
    }
    painter->restore();
}

// The height depends on the font and not on the text, which setUniformItemSizes in the list's
// constructor relies on.
QSize CMyListBoxDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), option.fontMetrics.height() + 4};
}

CMyListBox::CMyListBox(QWidget* parent) : QListWidget(parent) {
    // setItemDelegate takes no ownership; the parent passed here makes the list delete the
    // delegate.
    setItemDelegate(new CMyListBoxDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    // Selecting an item repaints the list, so the highlight follows at once.
    connect(this, &QListWidget::currentRowChanged, viewport(), qOverload<>(&QWidget::update));
}

int CMyListBox::AddItem(const QString& line, int row) {
    auto* item = new QListWidgetItem(line);
    item->setData(kRowRole, row);
    addItem(item);
    return count() - 1;
}

void CMyListBox::SetItemLine(int position, const QString& line) {
    if (QListWidgetItem* it = item(position)) it->setText(line);
}

int CMyListBox::ItemRow(int position) const {
    const QListWidgetItem* it = item(position);
    return it ? it->data(kRowRole).toInt() : -1;
}

void CMyListBox::SetTabStops(std::vector<int> stops) {
    if (stops.size() > kMaxTabStops) stops.resize(kMaxTabStops);
    tabStops_ = std::move(stops);
    // paint reads the positions on each call, so a repaint is enough to move the columns.
    viewport()->update();
}

}  // namespace flashwright::ui
