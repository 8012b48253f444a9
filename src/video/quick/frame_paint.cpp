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

/// How far from 1:1 a draw may scale and still sample the nearest pixel.
constexpr double NEAR_UNITY = 0.01;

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

/// True when drawing `src` into `dst` scales by 0.99 to 1.01 in device
/// pixels on both axes.
bool near_unity_scale(const QTransform& device, const QRectF& src, const QRectF& dst) {
    if (!(src.width() > 0) || !(src.height() > 0)) {
        return false;
    }
    const double sx = std::abs(device.m11() * dst.width() / src.width());
    const double sy = std::abs(device.m22() * dst.height() / src.height());
    // A crumb of slack, so that exactly one percent counts.
    const double limit = NEAR_UNITY + 1e-9;
    return std::abs(sx - 1.0) <= limit && std::abs(sy - 1.0) <= limit;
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
        if (whole(d.x(), &x) && whole(d.y(), &y) && whole(d.width(), &w) && whole(d.height(), &h) &&
            whole(source.x(), &sx) && whole(source.y(), &sy) && whole(source.width(), &sw) &&
            whole(source.height(), &sh) && w == sw && h == sh && w > 0 && h > 0) {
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
                const double right = x + w, bottom = y + h;
                if (y > b.top()) {
                    painter->fillRect(QRectF(b.left(), b.top(), b.width(), y - b.top()),
                                      background);
                }
                if (b.bottom() > bottom) {
                    painter->fillRect(QRectF(b.left(), bottom, b.width(), b.bottom() - bottom),
                                      background);
                }
                if (x > b.left()) {
                    painter->fillRect(QRectF(b.left(), y, x - b.left(), h), background);
                }
                if (b.right() > right) {
                    painter->fillRect(QRectF(right, y, b.right() - right, h), background);
                }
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
    // Within a percent of the frame's own size (a frame decoded at the scale
    // nearest above the view's, say) nearest-pixel sampling keeps the picture
    // as sharp as a 1:1 copy at a fraction of the cost of smoothing.
    const bool near_one =
        device.type() <= QTransform::TxScale && near_unity_scale(device, src, dst);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, !near_one);
    if (!flip_h && !flip_v) {
        painter->drawImage(dst, frame, src);
        painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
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
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    return false;
}

} // namespace spotwarden::video
