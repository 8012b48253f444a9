#pragma once
// The picture the video benchmarks decode: gradients, shapes and noise, so
// that it compresses like a camera picture rather than like a flat test card.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

namespace spotwarden::bench {

/// A picture of `width` x `height` whose pixels carry up to `noise` levels of
/// random grain; the same arguments give the same pixels. Frames of one
/// scene, as a camera gives them, differ in `frame`: their grain is new and
/// the shapes have moved `frame` x 4 pixels to the right.
inline QImage camera_like_picture(int width, int height, int noise, int frame = 0) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(1234 + quint32(frame));
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(rng.bounded(noise));
            line[x] = qRgb((x * 255 / width + n) & 255, (y * 255 / height + n) & 255,
                           ((x + y) / 4 + n) & 255);
        }
    }
    QPainter p(&image);
    QRandomGenerator place(1234);
    for (int i = 0; i < 40; ++i) {
        p.setBrush(QColor::fromHsv(i * 9 % 360, 200, 220));
        const int x = int(place.bounded(width)) + frame * 4;
        p.drawEllipse(x, int(place.bounded(height)), width / 10, height / 8);
    }
    p.end();
    return image;
}

/// camera_like_picture() as a baseline JPEG of quality 85, as Qt writes it;
/// the same arguments give the same bytes.
inline QByteArray camera_like_jpeg(int width, int height, int noise, int frame = 0) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    camera_like_picture(width, height, noise, frame).save(&buffer, "JPG", 85);
    return jpeg;
}

} // namespace spotwarden::bench
