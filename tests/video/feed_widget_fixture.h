#pragma once
// Helpers for the widget video preview tests: driving the poll timer by
// hand, counting paints, and frames whose pixels say where they came from.

#include "test_frame_source.h"
#include "video/feed_widget.h"

#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QTimer>

#include <functional>

namespace spotwarden::testing {

/// The preview with its paint events counted.
class CountingFeed : public video::VideoFeedPreviewWidget {
public:
    using VideoFeedPreviewWidget::VideoFeedPreviewWidget;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        ++paints;
        VideoFeedPreviewWidget::paintEvent(event);
    }
};

inline QTimer* poll_timer(video::VideoFeedPreviewWidget& w) {
    return w.findChild<QTimer*>();
}

/// One tick of the poll timer, without waiting 33 ms for it.
inline void tick(video::VideoFeedPreviewWidget& w) {
    QMetaObject::invokeMethod(poll_timer(w), "timeout", Qt::DirectConnection);
}

inline void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

/// Paints caused by `action` on a shown widget.
inline int repaints(CountingFeed& w, const std::function<void()>& action) {
    settle();
    const int before = w.paints;
    action();
    settle();
    return w.paints - before;
}

/// A frame whose red channel is the column and green channel the row, so
/// mirroring and cropping can be read back from any pixel. Blue tags it.
inline QImage coded_frame(int w, int h, int tag = 0) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.setPixel(x, y, qRgb(x & 0xff, y & 0xff, tag & 0xff));
        }
    }
    return img;
}

inline QImage solid_frame(int w, int h, QRgb colour) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    return img;
}

} // namespace spotwarden::testing
