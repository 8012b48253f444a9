#include "video/preview_item.h"

#include "video/frame_paint.h"

#include <QPainter>
#include <QQuickWindow>

#include <algorithm>

namespace spotwarden::video {

namespace {
const QColor BACKGROUND(0x09, 0x0d, 0x14);
}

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
    if (value == flag)
        return;
    flag = value;
    emit _flipChanged();
    update();
}

void VideoPreviewItem::_on_window_changed(QQuickWindow* window) {
    if (!window)
        return;
    // Repaint once the window's scene graph is ready; the window emits this on
    // its render thread, so the automatic connection queues the call.
    connect(window, &QQuickWindow::sceneGraphInitialized, this, &QQuickItem::update);
}

void VideoPreviewItem::pushFrame(const QImage& image) {
    if (image.isNull())
        _frame = QImage();
    else
        _frame = image; // shares the pixel data, no deep copy
    update();
}

void VideoPreviewItem::clearFrame() {
    _frame = QImage();
    update();
}

void VideoPreviewItem::paint(QPainter* painter) {
    const QRectF bounds(0.0, 0.0, width(), height());
    if (_frame.isNull() || !(bounds.width() > 0) || !(bounds.height() > 0)) {
        painter->fillRect(bounds, BACKGROUND);
        return;
    }
    // Mirroring keeps the size; it happens in the drawing (no mirrored copy).
    const int fw = _frame.width();
    const int fh = _frame.height();
    if (fw <= 0 || fh <= 0) {
        painter->fillRect(bounds, BACKGROUND);
        return;
    }

    const double scale = std::min(bounds.width() / fw, bounds.height() / fh);
    const double tw = fw * scale;
    const double th = fh * scale;
    const QRectF target(bounds.x() + (bounds.width() - tw) / 2.0,
                        bounds.y() + (bounds.height() - th) / 2.0, tw, th);
    // Smoothly scaled; a frame of the item's size in device pixels is copied
    // 1:1.
    paint_frame(painter, bounds, BACKGROUND, _frame, QRectF(_frame.rect()), target, _flip_h,
                _flip_v);
}

} // namespace spotwarden::video
