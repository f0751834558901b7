// ProgramIcon: drawn at the usual icon sizes.
#include "program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace flashwright::ui {
namespace {

// Paints the icon once per size from the same shapes, and ProgramIcon gathers the pixmaps into one
// QIcon. Coordinates are on a 32 by 32 grid that the painter scales, so at size 16 a pin 2.5 wide
// covers 1.25 pixels. Order matters: the body goes over the inner ends of the pins, and the flash
// over the body.
QPixmap Draw(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    // Chip body with pins.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 96, 110));
    for (int i = 0; i < 4; ++i) {
        p.drawRect(QRectF(8 + i * 5, 1, 2.5, 5));
        p.drawRect(QRectF(8 + i * 5, 26, 2.5, 5));
        p.drawRect(QRectF(1, 8 + i * 5, 5, 2.5));
        p.drawRect(QRectF(26, 8 + i * 5, 5, 2.5));
    }
    p.setBrush(QColor(35, 60, 110));
    p.drawRoundedRect(QRectF(5, 5, 22, 22), 3, 3);
    // The flash.
    QPainterPath flash;
    flash.moveTo(18.5, 7);
    flash.lineTo(10, 18);
    flash.lineTo(15.5, 18);
    flash.lineTo(13, 25);
    flash.lineTo(22, 13.5);
    flash.lineTo(16.5, 13.5);
    flash.closeSubpath();
    p.setBrush(QColor(255, 205, 40));
    p.drawPath(flash);
    return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(Draw(size));
    return icon;
}

}  // namespace flashwright::ui
