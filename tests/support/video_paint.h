#pragma once
// Pictures and paints shared by the tests of the painted video items.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QQuickPaintedItem>
#include <QSize>

#include <algorithm>

namespace spotwarden::testing {

/// A frame of `size` with one colour per quadrant: red top-left, green
/// top-right, blue bottom-left, yellow bottom-right (split at half the width
/// and height, rounded down); mirroring moves the colours around.
inline QImage quadrants(QSize size) {
    QImage frame(size, QImage::Format_RGB32);
    const int w = size.width() / 2;
    const int h = size.height() / 2;
    QPainter p(&frame);
    p.fillRect(0, 0, w, h, QColor(Qt::red));
    p.fillRect(w, 0, size.width() - w, h, QColor(Qt::green));
    p.fillRect(0, h, w, size.height() - h, QColor(Qt::blue));
    p.fillRect(w, h, size.width() - w, size.height() - h, QColor(Qt::yellow));
    return frame;
}

/// What `item` paints into an image of `canvas` size (the item's own size
/// when not given; at least 1 x 1), prefilled white so that unpainted
/// pixels show.
inline QImage paint_item(QQuickPaintedItem& item, QSize canvas = {}) {
    if (!canvas.isValid()) {
        canvas = QSize(int(item.width()), int(item.height()));
    }
    QImage image(QSize(std::max(1, canvas.width()), std::max(1, canvas.height())),
                 QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    item.paint(&painter);
    painter.end();
    return image;
}

} // namespace spotwarden::testing
