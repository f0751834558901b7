// The picture of a sweep, drawn with Qt's painter into an image (no window, no display): the
// channels against time in their colours on a dark ground, as a scope shows them, a time axis in
// seconds (or ms, µs, ns where that reads better), a value axis in the channels' units, a grid,
// the trigger instant as a dashed line, a title and a legend. Traces are drawn without
// antialiasing, so their pixels have exactly the channel's colour.
#pragma once

#include "plot_data.h"

#include <QImage>
#include <QRect>
#include <QString>

namespace plot {

// Where the plot lies in an image of `size`, and the ranges its axes show.
struct PlotGeometry {
    QRect area;
    double t0 = 0, t1 = 1;  // seconds at the area's left and right edge
    double v0 = 0, v1 = 1;  // values at its bottom and top edge
    int X(double t) const;
    int Y(double v) const;
};

// The area of an image of `size` in which the traces are drawn: its width is the number of
// columns the data are read into.
QRect PlotArea(QSize size);

QImage DrawPlot(const PlotData& data, QSize size, PlotGeometry* geometry);

}  // namespace plot
