#include "ui/qml_shell/video_tile.h"

#include "video/frame_paint.h"

#include <QColor>
#include <QPainter>

namespace spotwarden::ui {

HomeVideoTile::HomeVideoTile(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setRenderTarget(QQuickPaintedItem::Image);
    setOpaquePainting(true);
}

void HomeVideoTile::setFlipH(bool value) {
    if (value == _flip_h) {
        return;
    }
    _flip_h = value;
    emit _flipChanged();
    update();
}

void HomeVideoTile::setFlipV(bool value) {
    if (value == _flip_v) {
        return;
    }
    _flip_v = value;
    emit _flipChanged();
    update();
}

void HomeVideoTile::setSourceCrop(const QRectF& crop) {
    const QRectF copy = crop;
    if (copy == _source_crop) { // fuzzy: nearly equal rectangles count as equal
        return;
    }
    _source_crop = copy;
    emit _sourceCropChanged();
    update();
}

void HomeVideoTile::pushFrame(const QImage& image) {
    _frame = image.isNull() ? QImage() : image;
    if (!_frame.isNull() && _frame.width() > 0 && _frame.height() > 0) {
        _picture_size = _frame.size();
        _update_picture_rect();
    }
    update();
}

void HomeVideoTile::clearFrame() {
    _frame = QImage();
    update();
}

void HomeVideoTile::paint(QPainter* painter) {
    const QRectF bounds(0.0, 0.0, width(), height());
    const QColor background(BACKGROUND);
    // The background alone wherever there is no picture to draw.
    const auto background_only = [&] { painter->fillRect(bounds, background); };
    if (_frame.isNull() || bounds.width() <= 0 || bounds.height() <= 0) {
        background_only();
        return;
    }
    // Mirroring keeps the size; it happens in the drawing (no mirrored copy).
    const double fw = _frame.width();
    const double fh = _frame.height();
    if (fw <= 0 || fh <= 0) {
        background_only();
        return;
    }
    // The crop is in pixels of the shown (mirrored) picture.
    const QRectF sc = _source_crop;
    const QRectF src(sc.x() * fw, sc.y() * fh, sc.width() * fw, sc.height() * fh);
    if (src.width() <= 0 || src.height() <= 0) {
        background_only();
        return;
    }
    // Fit the whole frame, keeping its aspect, and centre it.
    const double full_aspect = fw / fh;
    double full_w = bounds.width();
    double full_h = full_w / full_aspect;
    if (full_h > bounds.height()) {
        full_h = bounds.height();
        full_w = full_h * full_aspect;
    }
    const double full_x = bounds.x() + (bounds.width() - full_w) * 0.5;
    const double full_y = bounds.y() + (bounds.height() - full_h) * 0.5;
    // The cropped part keeps its place and size inside the fitted frame.
    const QRectF dst(full_x + sc.x() * full_w, full_y + sc.y() * full_h, sc.width() * full_w,
                     sc.height() * full_h);
    // Smoothly scaled; a frame of the tile's size in device pixels is copied
    // 1:1.
    video::paint_frame(painter, bounds, background, _frame, src, dst, _flip_h, _flip_v);
}

QRectF HomeVideoTile::fitted_rect(const QSizeF& picture, const QRectF& bounds) {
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

void HomeVideoTile::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickPaintedItem::geometryChange(new_geometry, old_geometry);
    if (new_geometry.size() != old_geometry.size()) {
        _update_picture_rect();
    }
}

void HomeVideoTile::_update_picture_rect() {
    const QRectF rect = fitted_rect(QSizeF(_picture_size), QRectF(0.0, 0.0, width(), height()));
    if (rect == _picture_rect) {
        return;
    }
    _picture_rect = rect;
    emit pictureRectChanged();
}

} // namespace spotwarden::ui
