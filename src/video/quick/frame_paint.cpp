#include "video/quick/frame_paint.h"

#include <QPaintEngine>
#include <QPainter>
#include <QTransform>
#include <QtMath>

#include <cmath>
#include <cstring>
#include <vector>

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

/// Nearest-pixel sampling along one axis, in 16.16 fixed point as the
/// raster engine steps it: device pixel `first + i` shows source pixel
/// `(base + i * step) >> 16`.
struct NearestAxis {
    int first = 0;
    int count = 0;
    quint32 base = 0;
    int step = 0;
};

/// The sampling of target edges `t0` to `t1` (device pixels, `t1 < t0` when
/// mirrored) from source edges `s0` to `s1`, for the device pixels `first`
/// to `first + count` (the target rounded to whole pixels and clipped);
/// `limit` source pixels exist along the axis. Pixels whose sample would
/// fall outside the source by the rounding are left out, as the engine
/// leaves them.
NearestAxis nearest_axis(double t0, double t1, double s0, double s1, int first, int count,
                         int limit) {
    NearestAxis a;
    a.first = first;
    a.count = count;
    const double scale = (s1 - s0) / (t1 - t0);
    a.step = int(0x00010000 * scale);
    if (scale < 0) {
        const int d = qFloor((first + 0.5 - t1) * scale * 65536) + 1;
        a.base = quint32(s1 * 65536) + quint32(d);
    } else {
        const int d = qCeil((first + 0.5 - t0) * scale * 65536) - 1;
        a.base = quint32(s0 * 65536) + quint32(d);
    }
    if (int(a.base >> 16) >= limit && a.step < 0) {
        a.base += quint32(a.step);
        --a.count;
    }
    const int end = int((a.base + quint32(a.step) * quint32(a.count - 1)) >> 16);
    if (end >= limit) {
        --a.count;
    }
    return a;
}

/// Draws `source` (frame pixels) of an opaque frame into `target` (device
/// pixels, as mapped, so mirrored when its edges run backwards) on the
/// image the painter draws on, sampling the nearest pixel: the pixels the
/// raster engine's own nearest-pixel draw gives, without its per-pixel
/// stepping (runs of neighbouring pixels are copied whole). The background
/// is filled around the picture only. False, having drawn nothing, when the
/// painter or the images are not of the kind this covers.
bool draw_nearest_direct(QPainter* painter, const QRectF& bounds, const QColor& background,
                         const QImage& frame, const QRectF& source, const QRectF& target,
                         const QTransform& device) {
    QPaintEngine* engine = painter->paintEngine();
    QPaintDevice* pd = painter->device();
    if (!engine || engine->type() != QPaintEngine::Raster || !pd ||
        pd->devType() != QInternal::Image) {
        return false;
    }
    auto* canvas = static_cast<QImage*>(pd);
    if ((canvas->format() != QImage::Format_ARGB32_Premultiplied &&
         canvas->format() != QImage::Format_RGB32) ||
        frame.format() != QImage::Format_RGB32 || frame.devicePixelRatio() != 1.0 ||
        painter->hasClipping() || painter->opacity() != 1.0 ||
        painter->compositionMode() != QPainter::CompositionMode_SourceOver) {
        return false;
    }
    const QRectF normal = target.normalized();
    if (!(normal.width() > 0) || !(normal.height() > 0) || normal.width() > 0xffff ||
        normal.height() > 0xffff || std::abs(normal.x()) > 1e6 || std::abs(normal.y()) > 1e6) {
        return false;
    }
    const QRect shown = normal.toRect().intersected(canvas->rect());
    NearestAxis ax, ay;
    if (!shown.isEmpty()) {
        ax = nearest_axis(target.left(), target.right(), source.left(), source.right(), shown.x(),
                          shown.width(), frame.bytesPerLine() / 4);
        ay = nearest_axis(target.top(), target.bottom(), source.top(), source.bottom(), shown.y(),
                          shown.height(), frame.height());
    }
    const int w = std::max(ax.count, 0), h = std::max(ay.count, 0);

    // The background around the pixels drawn, in device pixels.
    const QTransform to_device = painter->worldTransform().inverted() * device;
    painter->save();
    painter->setWorldTransform(to_device.inverted());
    fill_around(painter, device.mapRect(bounds), QRect(ax.first, ay.first, w, h), background);
    painter->restore();
    if (w == 0 || h == 0) {
        return true;
    }

    // Source columns, then runs of neighbouring columns copied whole.
    std::vector<int> columns(std::size_t(w), 0);
    quint32 sx = ax.base;
    for (int i = 0; i < w; ++i, sx += quint32(ax.step)) {
        columns[std::size_t(i)] = int(sx >> 16);
    }
    struct Run {
        int at, from, length;
    };
    std::vector<Run> runs;
    for (int i = 0; i < w;) {
        int j = i + 1;
        while (j < w && columns[std::size_t(j)] == columns[std::size_t(j - 1)] + 1) {
            ++j;
        }
        runs.push_back({i, columns[std::size_t(i)], j - i});
        i = j;
    }
    const bool by_runs = runs.size() * 8 <= std::size_t(w);

    uchar* bits = canvas->bits(); // the painter's own image: not shared, not copied
    const auto bpl = std::size_t(canvas->bytesPerLine());
    quint32 sy = ay.base;
    for (int row = 0; row < h; ++row, sy += quint32(ay.step)) {
        const auto* in = reinterpret_cast<const quint32*>(frame.constScanLine(int(sy >> 16)));
        auto* out = reinterpret_cast<quint32*>(bits + std::size_t(ay.first + row) * bpl) + ax.first;
        if (by_runs) {
            for (const Run& r : runs) {
                std::memcpy(out + r.at, in + r.from, std::size_t(r.length) * sizeof(quint32));
            }
        } else {
            for (int i = 0; i < w; ++i) {
                out[i] = in[columns[std::size_t(i)]];
            }
        }
    }
    return true;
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

    // Within a percent of the frame's own size (a frame decoded at the scale
    // nearest above the view's, say) nearest-pixel sampling keeps the picture
    // as sharp as a 1:1 copy at a fraction of the cost of smoothing.
    const bool near_one =
        device.type() <= QTransform::TxScale && near_unity_scale(device, src, dst);
    // Mirrored about the target's centre by the painter, not by a copy.
    const QPointF c = dst.center();
    QTransform mirror;
    mirror.translate(c.x(), c.y());
    mirror.scale(flip_h ? -1 : 1, flip_v ? -1 : 1);
    mirror.translate(-c.x(), -c.y());
    if (near_one && QRectF(0, 0, fw, fh).contains(source)) {
        // The target's corners in device pixels exactly as the painter maps
        // them for the draw (mirroring turns its edges around).
        QTransform draw = device;
        if (flip_h || flip_v) {
            painter->save();
            painter->setTransform(mirror, true);
            draw = painter->deviceTransform();
            painter->restore();
        }
        const QRectF target(draw.map(dst.topLeft()), draw.map(dst.bottomRight()));
        if (draw_nearest_direct(painter, bounds, background, frame, source, target, device)) {
            painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
            return false;
        }
    }
    painter->fillRect(bounds, background);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, !near_one);
    if (!flip_h && !flip_v) {
        painter->drawImage(dst, frame, src);
        painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
        return false;
    }
    painter->save();
    painter->setTransform(mirror, true);
    painter->drawImage(dst, frame, source);
    painter->restore();
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    return false;
}

} // namespace spotwarden::video
