#include "video/quick/frame_paint.h"

#include <QPainter>
#include <QTransform>

#include <cmath>

namespace spotwarden::video {

QRectF fitted_rect(const QSizeF& picture, const QRectF& bounds) {
    if (!(picture.width() > 0) || !(picture.height() > 0) || !(bounds.width() > 0) ||
        !(bounds.height() > 0)) {
        return QRectF();
    }
    const double aspect = picture.width() / picture.height();
    double w = bounds.width();
    double h = w / aspect;
    if (h > bounds.height()) {
        h = bounds.height();
        w = h * aspect;
    }
    return QRectF(bounds.x() + (bounds.width() - w) * 0.5, bounds.y() + (bounds.height() - h) * 0.5,
                  w, h);
}

namespace {

/// Within a thousandth of a device pixel: floating-point fitting leaves
/// such crumbs on rectangles that are meant to be whole.
bool whole(double v, int* out) {
    const double r = std::round(v);
    if (std::abs(v - r) > 1e-3 || std::abs(r) > 1e9) {
        return false;
    }
    *out = int(r);
    return true;
}

/// The device pixel the painter puts an unscaled draw's edge on: it rounds
/// the position half away from zero, as `qRound` does.
bool placed(double v, int* out) {
    if (!(std::abs(v) <= 1e9)) {
        return false;
    }
    *out = qRound(v);
    return true;
}

/// Fills `b` (device pixels; the painter draws in device pixels) but for
/// `keep`, which the caller covers with opaque pixels. `keep` has whole
/// edges, so no pixel is split between the parts.
void fill_around(QPainter* painter, const QRectF& b, const QRect& keep, const QColor& background) {
    const double x = keep.x(), y = keep.y(), w = keep.width(), h = keep.height();
    const double right = x + w, bottom = y + h;
    if (y > b.top()) {
        painter->fillRect(QRectF(b.left(), b.top(), b.width(), y - b.top()), background);
    }
    if (b.bottom() > bottom) {
        painter->fillRect(QRectF(b.left(), bottom, b.width(), b.bottom() - bottom), background);
    }
    if (x > b.left()) {
        painter->fillRect(QRectF(b.left(), y, x - b.left(), h), background);
    }
    if (b.right() > right) {
        painter->fillRect(QRectF(right, y, b.right() - right, h), background);
    }
}

} // namespace

bool paint_frame(QPainter* painter, const QRectF& bounds, const QColor& background,
                 const QImage& frame, const QRectF& src, const QRectF& dst, bool flip_h,
                 bool flip_v) {
    // The source in the frame's own pixels: mirroring moves it to the other
    // side of the frame.
    const double fw = frame.width();
    const double fh = frame.height();
    QRectF source = src;
    if (flip_h) {
        source.moveLeft(fw - src.x() - src.width());
    }
    if (flip_v) {
        source.moveTop(fh - src.y() - src.height());
    }

    const QTransform device = painter->deviceTransform();
    if (device.type() <= QTransform::TxScale && device.m11() > 0 && device.m22() > 0 &&
        QRectF(0, 0, fw, fh).contains(source)) {
        const QRectF d = device.mapRect(dst);
        int x = 0, y = 0, w = 0, h = 0, sx = 0, sy = 0, sw = 0, sh = 0;
        if (placed(d.x(), &x) && placed(d.y(), &y) && whole(d.width(), &w) &&
            whole(d.height(), &h) && whole(source.x(), &sx) && whole(source.y(), &sy) &&
            whole(source.width(), &sw) && whole(source.height(), &sh) && w == sw && h == sh &&
            w > 0 && h > 0) {
            // 1:1 onto whole device pixels: work in device pixels.
            const QTransform to_device = painter->worldTransform().inverted() * device;
            const QTransform in_device = to_device.inverted();
            painter->save();
            painter->setWorldTransform(in_device);
            const QRectF b = device.mapRect(bounds);
            if (frame.hasAlphaChannel()) {
                painter->fillRect(b, background);
            } else {
                // The opaque frame covers its rectangle: fill around it only.
                fill_around(painter, b, QRect(x, y, w, h), background);
            }
            const QTransform place(flip_h ? -1 : 1, 0, 0, flip_v ? -1 : 1, flip_h ? x + w : x,
                                   flip_v ? y + h : y);
            painter->setWorldTransform(place * in_device);
            painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
            painter->drawImage(QPointF(0, 0), frame, QRectF(sx, sy, sw, sh));
            painter->restore();
            painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
            return true;
        }
    }

    painter->fillRect(bounds, background);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (!flip_h && !flip_v) {
        painter->drawImage(dst, frame, src);
        return false;
    }
    // Mirrored about the target's centre by the painter, not by a copy.
    const QPointF c = dst.center();
    QTransform mirror;
    mirror.translate(c.x(), c.y());
    mirror.scale(flip_h ? -1 : 1, flip_v ? -1 : 1);
    mirror.translate(-c.x(), -c.y());
    painter->save();
    painter->setTransform(mirror, true);
    painter->drawImage(dst, frame, source);
    painter->restore();
    return false;
}

} // namespace spotwarden::video
