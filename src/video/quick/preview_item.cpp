#include "video/quick/preview_item.h"

#include "video/quick/frame_paint.h"

#include <QPainter>
#include <QQuickWindow>

namespace spotwarden::video {

VideoPreviewItem::VideoPreviewItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setRenderTarget(QQuickPaintedItem::Image);
    setOpaquePainting(true);
    connect(this, &QQuickItem::windowChanged, this, &VideoPreviewItem::_on_window_changed);
}

VideoPreviewItem::~VideoPreviewItem() {
    // The item base announces leaving its window (windowChanged(nullptr)) from
    // its own destructor, when this part of the object is already gone.
    disconnect(this, &QQuickItem::windowChanged, this, &VideoPreviewItem::_on_window_changed);
}

void VideoPreviewItem::setFlipH(bool value) {
    _set_flip(_flip_h, value);
}

void VideoPreviewItem::setFlipV(bool value) {
    _set_flip(_flip_v, value);
}

void VideoPreviewItem::_set_flip(bool& flag, bool value) {
    if (value == flag) {
        return;
    }
    flag = value;
    Q_EMIT _flipChanged();
    update();
}

void VideoPreviewItem::_on_window_changed(QQuickWindow* window) {
    if (!window) {
        return;
    }
    // Repaint once the window's scene graph is ready; the window emits this on
    // its render thread, so the automatic connection queues the call.
    connect(window, &QQuickWindow::sceneGraphInitialized, this, &QQuickItem::update);
}

void VideoPreviewItem::pushFrame(const QImage& image) {
    _frame = image.isNull() ? QImage() : image; // shares the pixel data, no deep copy
    if (!_frame.isNull()) {
        frame_pushed();
    }
    update();
}

void VideoPreviewItem::clearFrame() {
    _frame = QImage();
    update();
}

void VideoPreviewItem::paint(QPainter* painter) {
    paint_crop(painter, QRectF(0.0, 0.0, 1.0, 1.0), &scaled_fit_rect);
}

void VideoPreviewItem::paint_crop(QPainter* painter, const QRectF& crop, Fit fit) {
    const QRectF bounds(0.0, 0.0, width(), height());
    const QColor background(VIDEO_BACKGROUND);
    const double fw = _frame.width();
    const double fh = _frame.height();
    // The crop is in pixels of the shown (mirrored) picture; mirroring keeps
    // the size and happens in the drawing, which mirrors only the pixels it
    // reads.
    const QRectF src(crop.x() * fw, crop.y() * fh, crop.width() * fw, crop.height() * fh);
    const QRectF full = fit(QSizeF(fw, fh), bounds);
    if (_frame.isNull() || full.isEmpty() || !(src.width() > 0) || !(src.height() > 0)) {
        painter->fillRect(bounds, background);
        return;
    }
    // The cropped part keeps its place and size inside the fitted frame.
    const QRectF dst(full.x() + crop.x() * full.width(), full.y() + crop.y() * full.height(),
                     crop.width() * full.width(), crop.height() * full.height());
    // Smoothly scaled; a frame of the item's size in device pixels is copied
    // 1:1.
    paint_frame(painter, bounds, background, _frame, src, dst, _flip_h, _flip_v);
}

} // namespace spotwarden::video
