// CDialogTemplate: a dialog's controls placed from positions and sizes in dialog units, the way
// the window system lays out a dialog resource.
//
// A horizontal dialog unit is a quarter of the dialog font's average character width (the width
// of the 52 letters A-Z and a-z, halved and rounded as the platform does), a vertical one an
// eighth of its height, so a layout grows with the desktop's font; Qt's scaling factor then maps
// these logical pixels to the screen.
//
// Dialog units follow the average width only: a text whose letters are wider than the average
// (a bold text, a font other than the one the layout was drawn with) would be cut off. So after
// the conversion each control that shows a text gets the size its text needs: a wider control
// pushes the controls to its right in the same band, a taller one every control below it, and the
// dialog grows to keep its margins; controls that spanned the dialog's width grow with it. A
// label whose text is set later says how many lines to keep room for in its property
// "reserveLines"; one that shortens its own text to fit (a path) sets "elided".
// Layout() runs again whenever the dialog's font changes (FontChange reaches every dialog that
// calls it from changeEvent).
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <vector>

namespace flashwright::ui {

struct DialogBaseUnits {
    int x = 0;  // average character width in pixels: four horizontal dialog units
    int y = 0;  // character height in pixels: eight vertical dialog units
};
DialogBaseUnits BaseUnits(const QFont& font);
// Dialog units to pixels: each edge rounded as MulDiv rounds.
QRect MapDialogRect(const QRect& dialogUnits, DialogBaseUnits units);

class CDialogTemplate {
public:
    // dialog: the window the controls belong to; size: its client area in dialog units.
    CDialogTemplate(QWidget* dialog, QSize size) : dialog_(dialog), size_(size) {}

    // Makes widget a child of the dialog at x, y with size cx × cy (dialog units). The order of
    // the calls is the keyboard's tab order, as in a dialog resource.
    template <class W>
    W* Add(W* widget, int x, int y, int cx, int cy) {
        AddWidget(widget, QRect(x, y, cx, cy));
        return widget;
    }

    // Converts with the dialog's font, fits the texts and fixes the dialog's size.
    void Layout();

    // Where a control was placed by the last Layout(), relative to the dialog.
    QRect Placed(const QWidget* widget) const;

private:
    struct Item {
        QWidget* widget;
        QRect units;  // as given
        QRect rect;   // pixels, after the last Layout()
    };
    void AddWidget(QWidget* widget, const QRect& units);

    QWidget* dialog_;
    QSize size_;
    std::vector<Item> items_;
};

}  // namespace flashwright::ui
