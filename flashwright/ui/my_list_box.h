// CMyListBox: the main dialog's table of module images, a list whose items are drawn by their
// owner (CMyListBoxDelegate) as columns at tab positions.
//
// Each item carries its line text (fields ended by tabs) and the index of its row in the
// dialog's row table, or -1 for a row without image. The tab positions, up to ten, are pixels
// from the list's left edge; the dialog takes them from its column headers, so the fields stand
// under their headers at any font size.
//
// Colours, as red, green, blue: an item with a row is (255,255,255) at an odd position and
// (215,255,235) at an even one, with black text; an item without a row is (255,255,0) with the
// text (255,170,170). The selected item blends each background channel towards the text:
// round((1 - 167/255) * text + 167/255 * background), halves away from zero.
#pragma once

#include <QColor>
#include <QListWidget>
#include <QStyledItemDelegate>

#include <vector>

namespace flashwright::ui {

struct ItemColours {
    QColor background;
    QColor text;
};
ItemColours ItemColoursFor(bool hasRow, int position, bool selected);

class CMyListBoxDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class CMyListBox final : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kMaxTabStops = 10;
    static constexpr int kRowRole = Qt::UserRole;

    explicit CMyListBox(QWidget* parent = nullptr);

    // Appends an item; returns its position.
    int AddItem(const QString& line, int row);
    // Replaces an item's line and redraws it.
    void SetItemLine(int position, const QString& line);
    // The row of an item, -1 for none (or no such item).
    int ItemRow(int position) const;

    // Pixels from the list's left edge; positions beyond the tenth are dropped.
    void SetTabStops(std::vector<int> stops);
    const std::vector<int>& TabStops() const { return tabStops_; }

private:
    std::vector<int> tabStops_;
};

}  // namespace flashwright::ui
