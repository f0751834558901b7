// Drawing the picture of a sweep (see plot_image.h).
#include "plot_image.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>

#include <cmath>

namespace plot {
namespace {

// Paints a reduced sweep into an image with fixed margins. DrawPlot first fills the caller's
// PlotGeometry, whose X and Y then turn times and values into pixels for the grid, the value
// positions of the traces and the trigger line. Trace columns are placed one per pixel from the
// area's left edge, so the data must have been read with the width PlotArea gives for the same
// size. Later strokes cover earlier ones, which is why the grid comes before the traces and the
// trigger line after them.
const QColor kGround(0x16, 0x19, 0x1d), kGrid(0x2e, 0x34, 0x3b), kText(0xc8, 0xcc, 0xd0), kTrigger(0xe0, 0xe0, 0xe0);
constexpr int kLeft = 84, kRight = 24, kTop = 44, kBottom = 56;

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about `parts` parts.
double NiceStep(double range, int parts) {
    // A range of 2.2 in 6 parts gives raw 0.367 and power 0.1, so the step is 0.5. The range must
    // be above zero for the logarithm.
    const double raw = range / parts;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * power) return m * power;
    // Reached when raw lies above 5 times the power: 0.7 gives 1.
    return 10 * power;
}

struct Unit {
    double scale;
    const char* name;
};
// The prefix in which the times of the sweep read best.
Unit TimeUnit(double t0, double t1) {
    // The end farther from zero decides, so one unit serves the whole axis: -0.002 to 0.008 reads
    // as -2 to 8 ms.
    const double size = std::max(std::abs(t0), std::abs(t1));
    if (size >= 1) return {1, "s"};
    if (size >= 1e-3) return {1e3, "ms"};
    if (size >= 1e-6) return {1e6, "\u00b5s"};
    return {1e9, "ns"};
}

QString Label(double v) {
    // Adding up steps can miss zero by a rounding error, which would be printed as a tiny number.
    if (std::abs(v) < 1e-12) v = 0;
    return QString::number(v, 'g', 6);
}

}  // namespace

int PlotGeometry::X(double t) const {
    // The width less one puts t0 on the first pixel column and t1 on the last. DrawPlot keeps t1
    // above t0, so the division holds.
    return area.left() + int(std::lround((t - t0) / (t1 - t0) * (area.width() - 1)));
}

int PlotGeometry::Y(double v) const {
    // Pixel rows count downwards, so the value's height is taken off the bottom edge.
    return area.bottom() - int(std::lround((v - v0) / (v1 - v0) * (area.height() - 1)));
}

QRect PlotArea(QSize size) {
    return QRect(kLeft, kTop, std::max(1, size.width() - kLeft - kRight), std::max(1, size.height() - kTop - kBottom));
}

QImage DrawPlot(const PlotData& d, QSize size, PlotGeometry* g) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(kGround);
    g->area = PlotArea(size);
    // A sweep without duration is given one nanosecond, to keep the divisor in X above zero.
    g->t0 = d.t0, g->t1 = d.t1 > d.t0 ? d.t1 : d.t0 + 1e-9;
    double low = d.low, high = d.high;
    // A constant 3 is shown from 2 to 4, and the padding makes that 1.9 to 4.1.
    if (!(high > low)) low -= 1, high += 1;
    const double pad = (high - low) * 0.05;
    g->v0 = low - pad, g->v1 = high + pad;

    QPainter p(&image);
    QFont font = p.font();
    font.setPixelSize(13);
    p.setFont(font);
    const QFontMetrics metrics(font);

    // Grid and tick labels.
    const Unit unit = TimeUnit(g->t0, g->t1);
    const double tStep = NiceStep(g->t1 - g->t0, 8), vStep = NiceStep(g->v1 - g->v0, 6);
    p.setPen(QPen(kGrid, 1));
    // Starts at the first multiple of the step inside the range, so -0.9 with a step of 0.2 begins
    // at -0.8. The small slack keeps a last tick that rounding has pushed just past the edge.
    for (double t = std::ceil(g->t0 / tStep) * tStep; t <= g->t1 + tStep * 1e-9; t += tStep) {
        const int x = g->X(t);
        // Set again in each round, because the label leaves the pen in the text colour.
        p.setPen(QPen(kGrid, 1));
        p.drawLine(x, g->area.top(), x, g->area.bottom());
        p.setPen(kText);
        const QString text = Label(t * unit.scale);
        p.drawText(x - metrics.horizontalAdvance(text) / 2, g->area.bottom() + 18, text);
    }
    for (double v = std::ceil(g->v0 / vStep) * vStep; v <= g->v1 + vStep * 1e-9; v += vStep) {
        const int y = g->Y(v);
        p.setPen(QPen(kGrid, 1));
        p.drawLine(g->area.left(), y, g->area.right(), y);
        p.setPen(kText);
        const QString text = Label(v);
        p.drawText(g->area.left() - 8 - metrics.horizontalAdvance(text), y + metrics.ascent() / 2 - 1, text);
    }
    p.setPen(kText);
    // drawRect's outline reaches one pixel beyond the given size, hence the smaller rectangle.
    p.drawRect(g->area.adjusted(0, 0, -1, -1));

    // Axis titles: time, and the units of the channels.
    const QString timeTitle = QString("Time from the trigger (%1)").arg(QString::fromUtf8(unit.name));
    p.drawText(g->area.center().x() - metrics.horizontalAdvance(timeTitle) / 2, size.height() - 10, timeTitle);
    QStringList units;
    for (const PlotTrace& t : d.traces)
        if (!units.contains(QString::fromStdString(t.units))) units << QString::fromStdString(t.units);
    // Moves the origin into the left margin and turns it, so the title runs upwards, centred on
    // the area. The restore brings back image coordinates for the rest.
    p.save();
    p.translate(16, g->area.center().y());
    p.rotate(-90);
    const QString valueTitle = units.join(", ");
    p.drawText(-metrics.horizontalAdvance(valueTitle) / 2, 0, valueTitle);
    p.restore();
    p.drawText(kLeft, 18, QString::fromStdString(d.title));

    // The traces: each column's span, joined to the column before; channel 1 last, on top.
    p.setClipRect(g->area);
    p.setRenderHint(QPainter::Antialiasing, false);
    for (auto it = d.traces.rbegin(); it != d.traces.rend(); ++it) {
        const PlotTrace& t = *it;
        p.setPen(QPen(QColor::fromRgb(t.rgb), 1));
        // The last column that had samples, or -1 before the first; empty columns between two
        // filled ones are bridged by a straight line.
        int before = -1;
        for (size_t c = 0; c < t.first.size(); ++c) {
            if (std::isnan(t.first[c])) continue;
            const int x = g->area.left() + int(c);
            if (before >= 0) p.drawLine(g->area.left() + before, g->Y(t.last[size_t(before)]), x, g->Y(t.first[c]));
            p.drawLine(x, g->Y(t.low[c]), x, g->Y(t.high[c]));
            before = int(c);
        }
    }
    // The trigger's label and the legend lie above the area and would be clipped away.
    p.setClipping(false);

    // The trigger instant, over the traces.
    if (g->t0 <= 0 && 0 <= g->t1) {
        p.setPen(QPen(kTrigger, 1, Qt::DashLine));
        const int x = g->X(0);
        p.drawLine(x, g->area.top(), x, g->area.bottom());
        p.setPen(kTrigger);
        p.drawText(x + 4, g->area.top() - 4, "trigger");
    }

    // The legend, top right, above the plot.
    int x = g->area.right();
    for (auto it = d.traces.rbegin(); it != d.traces.rend(); ++it) {
        const QString name = QString::fromStdString(it->name) +
                             (it->units.empty() ? QString() : QString(" (%1)").arg(QString::fromStdString(it->units)));
        x -= metrics.horizontalAdvance(name);
        p.setPen(kText);
        p.drawText(x, 34, name);
        x -= 24;
        p.fillRect(x, 28, 18, 3, QColor::fromRgb(it->rgb));
        x -= 16;
    }
    return image;
}

}  // namespace plot
