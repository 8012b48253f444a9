#include "video/quick/frame_paint.h"

#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace spotwarden::video {

namespace {

/// Both have an area to fit (NaN sizes have none).
bool fits_anything(const QSizeF& picture, const QRectF& bounds) {
    return picture.width() > 0 && picture.height() > 0 && bounds.width() > 0 && bounds.height() > 0;
}

} // namespace

QRectF fitted_rect(const QSizeF& picture, const QRectF& bounds) {
    if (!fits_anything(picture, bounds)) {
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

QRectF scaled_fit_rect(const QSizeF& picture, const QRectF& bounds) {
    if (!fits_anything(picture, bounds)) {
        return QRectF();
    }
    const double scale =
        std::min(bounds.width() / picture.width(), bounds.height() / picture.height());
    const double w = picture.width() * scale;
    const double h = picture.height() * scale;
    return QRectF(bounds.x() + (bounds.width() - w) / 2.0, bounds.y() + (bounds.height() - h) / 2.0,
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

/// The part `own` of `frame`, mirrored, made in one pass over those pixels
/// only: read in place through a view of the frame's lines where whole bytes
/// hold the part's pixels, copied first otherwise.
QImage mirrored_part(const QImage& frame, const QRect& own, bool flip_h, bool flip_v) {
    if (own == frame.rect()) {
        return frame.mirrored(flip_h, flip_v);
    }
    if (frame.depth() < 8) {
        return frame.copy(own).mirrored(flip_h, flip_v);
    }
    const qsizetype stride = frame.bytesPerLine();
    const uchar* first =
        frame.constBits() + qsizetype(own.y()) * stride + qsizetype(own.x()) * (frame.depth() / 8);
    QImage view(first, own.width(), own.height(), stride, frame.format());
    if (frame.colorCount() > 0) {
        view.setColorTable(frame.colorTable());
    }
    const QImage& part = view; // mirrored into a new image, not in place
    return part.mirrored(flip_h, flip_v);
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
    // A smooth draw reads only the whole pixels that the source touches (its
    // hull, clipped to the picture): mirror those alone and draw them
    // unmirrored. The painter clips the source to the hull's copy as it
    // would clip it to a mirrored copy of the whole frame.
    if (!std::isfinite(src.x()) || !std::isfinite(src.y()) || !std::isfinite(src.width()) ||
        !std::isfinite(src.height())) {
        return false;
    }
    const double left = std::max(0.0, std::floor(src.left()));
    const double top = std::max(0.0, std::floor(src.top()));
    const double right = std::min(fw, std::ceil(src.right()));
    const double bottom = std::min(fh, std::ceil(src.bottom()));
    if (!(right > left) || !(bottom > top)) {
        return false; // nothing of the picture in the source
    }
    const QRect hull(int(left), int(top), int(right - left), int(bottom - top));
    // The same pixels in the frame's own coordinates.
    const QRect own(flip_h ? frame.width() - hull.x() - hull.width() : hull.x(),
                    flip_v ? frame.height() - hull.y() - hull.height() : hull.y(), hull.width(),
                    hull.height());
    painter->drawImage(dst, mirrored_part(frame, own, flip_h, flip_v),
                       src.translated(-hull.x(), -hull.y()));
    return false;
}

} // namespace spotwarden::video
