/*
 * Keeps the fitted picture rectangle in step with the frame size and the item size, and redraws
 * when the crop changes. New frames and resizes both go through _update_picture_rect, which
 * signals only when the result differs.
 */
#include "ui/qml_shell/video_tile.h"

namespace spotwarden::ui {

HomeVideoTile::HomeVideoTile(QQuickItem* parent) : video::VideoPreviewItem(parent) {}

void HomeVideoTile::setSourceCrop(const QRectF& crop) {
    if (crop == _source_crop) { // fuzzy: nearly equal rectangles count as equal
        return;
    }
    _source_crop = crop;
    Q_EMIT _sourceCropChanged();
    update();
}

void HomeVideoTile::paint(QPainter* painter) {
    // Fitted by the frame's aspect, as pictureRect says.
    paint_crop(painter, _source_crop, &video::fitted_rect);
}

void HomeVideoTile::frame_pushed() {
    const QImage shown = frame();
    // A null image measures 0 x 0, so it leaves the last size in place.
    if (shown.width() > 0 && shown.height() > 0) {
        _picture_size = shown.size();
        _update_picture_rect();
    }
}

void HomeVideoTile::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    video::VideoPreviewItem::geometryChange(new_geometry, old_geometry);
    // A mere move changes nothing, since the rectangle is in item coordinates.
    if (new_geometry.size() != old_geometry.size()) {
        _update_picture_rect();
    }
}

void HomeVideoTile::_update_picture_rect() {
    const QRectF rect =
        video::fitted_rect(QSizeF(_picture_size), QRectF(0.0, 0.0, width(), height()));
    if (rect == _picture_rect) {
        return;
    }
    _picture_rect = rect;
    Q_EMIT pictureRectChanged();
}

} // namespace spotwarden::ui
