// The home video tile: geometry of the fitted, cropped picture, flips, the
// background, and the slots called by name.

#include "support/test_main.h"
#include "support/video_paint.h"
#include "ui/qml_shell/video_tile.h"
#include "video/quick/frame_paint.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QtMath>

using spotwarden::ui::HomeVideoTile;

namespace {

const QColor BG("#090d14");
const QColor RED(Qt::red);
const QColor GREEN(Qt::green);
const QColor BLUE(Qt::blue);
const QColor YELLOW(Qt::yellow);

/// Paints the tile into an image of its own size (at least 1 x 1), which is
/// prefilled white so that unpainted pixels show.
QImage render(HomeVideoTile& tile, QSize canvas = {}) {
    return spotwarden::testing::paint_item(tile, canvas);
}

/// A frame of `size` whose pixels inside `inner` have `inside` and the rest
/// `outside`.
QImage two_tone(QSize size, QRect inner, QColor inside, QColor outside) {
    QImage frame(size, QImage::Format_RGB32);
    frame.fill(outside);
    QPainter p(&frame);
    p.fillRect(inner, inside);
    return frame;
}

using spotwarden::testing::quadrants;

/// The tile's paint as it was before it drew frames 1:1 and mirrored through
/// the painter: fill, a mirrored copy of the frame, a smooth scaled draw.
void reference_paint(QPainter* painter, QSizeF size, const QImage& held, bool flip_h, bool flip_v,
                     QRectF sc) {
    const QRectF bounds(0.0, 0.0, size.width(), size.height());
    painter->fillRect(bounds, BG);
    const QImage frame = (flip_h || flip_v) ? held.mirrored(flip_h, flip_v) : held;
    const double fw = frame.width();
    const double fh = frame.height();
    const QRectF src(sc.x() * fw, sc.y() * fh, sc.width() * fw, sc.height() * fh);
    const double full_aspect = fw / fh;
    double full_w = bounds.width();
    double full_h = full_w / full_aspect;
    if (full_h > bounds.height()) {
        full_h = bounds.height();
        full_w = full_h * full_aspect;
    }
    const double full_x = bounds.x() + (bounds.width() - full_w) * 0.5;
    const double full_y = bounds.y() + (bounds.height() - full_h) * 0.5;
    const QRectF dst(full_x + sc.x() * full_w, full_y + sc.y() * full_h, sc.width() * full_w,
                     sc.height() * full_h);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(dst, frame, src);
}

/// A frame with a different colour in every pixel (noise over gradients),
/// so that a pixel out of place shows.
QImage noisy_frame(QSize size, bool with_alpha = false) {
    QImage frame(size, with_alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    quint32 state = 12345;
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            const int a = with_alpha ? int(64 + (state >> 24) % 192) : 255;
            line[x] = qPremultiply(
                qRgba((x * 7 + int(state >> 8)) & 255, (y * 5) & 255, int(state >> 16) & 255, a));
        }
    }
    return frame;
}

/// Largest difference of one colour channel between two images of the same size.
int max_difference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return worst;
}

/// Largest difference between the tile's paint and the former paint of the
/// tile's frame, flips and crop, both into an image of `canvas` device
/// pixels at `dpr`, prefilled magenta so that unpainted pixels show, with
/// the painter moved by `offset`.
int difference_from_former(HomeVideoTile& item, QSize canvas, qreal dpr, QPointF offset = {}) {
    const auto render_with = [&](auto paint) {
        QImage image(canvas, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::magenta);
        QPainter painter(&image);
        painter.translate(offset);
        paint(&painter);
        painter.end();
        return image;
    };
    const QImage now = render_with([&](QPainter* p) { item.paint(p); });
    const QImage before = render_with([&](QPainter* p) {
        reference_paint(p, item.size(), item.frame(), item.flipH(), item.flipV(),
                        item.sourceCrop());
    });
    return max_difference(now, before);
}

/// Every pixel well inside `dst` has `inside`, every pixel clear of it the
/// background; pixels on the edges (blended by smooth scaling) are skipped.
bool check_layout(const QImage& image, const QRectF& dst, QColor inside, QString* where) {
    const QRectF inner = dst.adjusted(2, 2, -2, -2);
    const QRectF outer = dst.adjusted(-1, -1, 1, 1);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRectF px(x, y, 1, 1);
            const QColor got = image.pixelColor(x, y);
            QColor want;
            if (inner.contains(px)) {
                want = inside;
            } else if (!outer.intersects(px)) {
                want = BG;
            } else {
                continue;
            }
            if (got != want) {
                *where = QStringLiteral("pixel (%1, %2) is %3, expected %4")
                             .arg(x)
                             .arg(y)
                             .arg(got.name(), want.name());
                return false;
            }
        }
    }
    return true;
}

} // namespace

class TestVideoTile : public QObject {
    Q_OBJECT

private Q_SLOTS:

    // Today's paint against the former one (fill, mirrored copy of the
    // whole frame, smooth draw into the fractional target), on a noisy frame.
    // Unmirrored paints are exactly the same. Mirrored ones are too where a
    // frame matches the tile in device pixels (copied 1:1 and mirrored by the
    // painter); scaled, they are within 2 levels per channel everywhere, the
    // edge pixels included. Swept over scales (down, near 1:1, up),
    // fractional tile sizes and painter offsets (the target's edges inside
    // device pixels), crops (inner, reaching outside the picture) and device
    // pixel ratios.
    void paintEqualsFormerPaint_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSizeF>("tile");
        QTest::addColumn<qreal>("dpr");
        QTest::addColumn<QRectF>("crop");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<int>("mirrored_tolerance"); // 0: exact
        const QRectF all(0, 0, 1, 1);
        const QRectF right_half(0.5, 0, 0.5, 1);
        const QPointF none;
        QTest::newRow("tile's size")
            << QSize(320, 180) << QSizeF(320, 180) << 1.0 << all << none << false << 0;
        QTest::newRow("tile's size, right half")
            << QSize(320, 180) << QSizeF(320, 180) << 1.0 << right_half << none << false << 0;
        QTest::newRow("tile's size, inner crop")
            << QSize(320, 180) << QSizeF(320, 180) << 1.0 << QRectF(0.25, 0.25, 0.5, 0.5) << none
            << false << 0;
        QTest::newRow("pillarbox, whole pixels")
            << QSize(64, 48) << QSizeF(100, 48) << 1.0 << all << none << false << 0;
        QTest::newRow("letterbox, whole pixels")
            << QSize(64, 48) << QSizeF(64, 60) << 1.0 << all << none << false << 0;
        QTest::newRow("device pixel ratio 2")
            << QSize(320, 180) << QSizeF(160, 90) << 2.0 << all << none << false << 0;
        QTest::newRow("frame with alpha")
            << QSize(64, 48) << QSizeF(100, 48) << 1.0 << all << none << true << 0;
        QTest::newRow("odd size 954x536")
            << QSize(954, 536) << QSizeF(954, 536) << 1.0 << all << none << false << 0;
        QTest::newRow("half-pixel offset")
            << QSize(64, 48) << QSizeF(101, 48) << 1.0 << all << none << false << 0;
        QTest::newRow("device pixel ratio 2, half a device pixel off")
            << QSize(320, 180) << QSizeF(160.5, 90) << 2.0 << all << none << false << 0;
        QTest::newRow("scaled down")
            << QSize(640, 360) << QSizeF(318, 179) << 1.0 << all << none << false << 2;
        QTest::newRow("scaled up, cropped")
            << QSize(64, 48) << QSizeF(200, 150) << 1.0 << right_half << none << false << 2;
        QTest::newRow("frame with alpha, scaled, cropped, moved")
            << QSize(48, 36) << QSizeF(71.25, 50) << 1.5 << QRectF(0.23, 0.31, 0.41, 0.37)
            << QPointF(0.37, 0.61) << true << 2;
        // The sweep, for a frame of 48x36.
        const QSizeF tiles[] = {QSizeF(17.3, 40),  QSizeF(30.5, 23.1), QSizeF(47.7, 36),
                                QSizeF(48, 36),    QSizeF(48.4, 36.6), QSizeF(24, 18),
                                QSizeF(71.25, 50), QSizeF(100.1, 90.7)};
        const QRectF crops[] = {all, right_half, QRectF(0.23, 0.31, 0.41, 0.37),
                                QRectF(-0.2, 0.1, 0.7, 1.3)};
        const QPointF offsets[] = {none, QPointF(0.37, 0.61), QPointF(0.5, 0.25)};
        for (const QSizeF& tile : tiles) {
            for (const qreal dpr : {1.0, 1.25, 1.5, 2.0}) {
                for (const QRectF& crop : crops) {
                    for (const QPointF& offset : offsets) {
                        const QString name =
                            QStringLiteral("48x36 in %1x%2 at %3,%4, ratio %5, crop %6,%7 %8x%9")
                                .arg(tile.width())
                                .arg(tile.height())
                                .arg(offset.x())
                                .arg(offset.y())
                                .arg(dpr)
                                .arg(crop.x())
                                .arg(crop.y())
                                .arg(crop.width())
                                .arg(crop.height());
                        QTest::newRow(qPrintable(name))
                            << QSize(48, 36) << tile << dpr << crop << offset << false << 2;
                    }
                }
            }
        }
    }
    void paintEqualsFormerPaint() {
        QFETCH(QSize, frame);
        QFETCH(QSizeF, tile);
        QFETCH(qreal, dpr);
        QFETCH(QRectF, crop);
        QFETCH(QPointF, offset);
        QFETCH(bool, alpha);
        QFETCH(int, mirrored_tolerance);
        const QImage picture = noisy_frame(frame, alpha);
        HomeVideoTile item;
        item.setSize(tile);
        item.setSourceCrop(crop);
        item.pushFrame(picture);
        // Room for the offset: the pixels beyond the tile keep the magenta.
        const QSize canvas(qCeil((tile.width() + offset.x()) * dpr),
                           qCeil((tile.height() + offset.y()) * dpr));
        for (const bool h : {false, true}) {
            for (const bool v : {false, true}) {
                item.setFlipH(h);
                item.setFlipV(v);
                const int diff = difference_from_former(item, canvas, dpr, offset);
                QVERIFY2(diff <= (h || v ? mirrored_tolerance : 0),
                         qPrintable(QStringLiteral("flipH %1 flipV %2: difference %3")
                                        .arg(h)
                                        .arg(v)
                                        .arg(diff)));
                QVERIFY(item.frame().cacheKey() == picture.cacheKey()); // the frame untouched
            }
        }
    }

    // A cropped, scaled, mirrored paint reads the crop's pixels in place
    // from frames of every pixel depth (packed bits copied first, indexed
    // frames with their colours).
    void mirroredCropOfEveryPixelFormat_data() {
        QTest::addColumn<QImage::Format>("format");
        QTest::newRow("1 bit") << QImage::Format_Mono;
        QTest::newRow("8 bit indexed") << QImage::Format_Indexed8;
        QTest::newRow("8 bit grey") << QImage::Format_Grayscale8;
        QTest::newRow("16 bit") << QImage::Format_RGB16;
        QTest::newRow("24 bit") << QImage::Format_RGB888;
        QTest::newRow("64 bit") << QImage::Format_RGBA64;
    }
    void mirroredCropOfEveryPixelFormat() {
        QFETCH(QImage::Format, format);
        const QImage picture = noisy_frame(QSize(48, 36)).convertToFormat(format);
        HomeVideoTile item;
        item.setSize(QSizeF(71.25, 50));
        item.setSourceCrop(QRectF(0.23, 0.31, 0.41, 0.37));
        item.pushFrame(picture);
        for (const auto& [h, v] :
             {std::pair(true, false), std::pair(false, true), std::pair(true, true)}) {
            item.setFlipH(h);
            item.setFlipV(v);
            const int diff = difference_from_former(item, QSize(108, 76), 1.5, QPointF(0.37, 0.61));
            QVERIFY2(
                diff <= 2,
                qPrintable(
                    QStringLiteral("flipH %1 flipV %2: difference %3").arg(h).arg(v).arg(diff)));
        }
    }

    // A mirrored source with nothing of the picture in it, or with a
    // coordinate that is not finite, leaves the background alone.
    void mirroredSourceWithoutPictureShowsBackground_data() {
        QTest::addColumn<QRectF>("crop");
        QTest::newRow("right of the picture") << QRectF(1.5, 0, 0.5, 1);
        QTest::newRow("above the picture") << QRectF(0, -2, 1, 1);
        QTest::newRow("x not a number") << QRectF(qQNaN(), 0, 0.5, 1);
        QTest::newRow("infinite width") << QRectF(0, 0, qInf(), 1);
    }
    void mirroredSourceWithoutPictureShowsBackground() {
        QFETCH(QRectF, crop);
        HomeVideoTile item;
        item.setSize(QSizeF(50.5, 30));
        item.setSourceCrop(crop);
        item.setFlipH(true);
        item.pushFrame(noisy_frame(QSize(48, 36)));
        const QImage image = render(item);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                QCOMPARE(image.pixelColor(x, y), BG);
            }
        }
    }

    // Every draw that is not exactly 1:1 is smoothly scaled, however close
    // to 1:1 it comes (a frame decoded at the scale just above the tile's):
    // on a noisy frame the same pixels as the plain smooth draw, the
    // fractional edges included, and mirrored within 2 levels.
    void nearlyOneToOneIsSmooth_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSizeF>("tile");
        QTest::newRow("960x540 in 954x536") << QSize(960, 540) << QSizeF(954, 536);
        QTest::newRow("half-pixel offset") << QSize(64, 48) << QSizeF(101, 48);
        QTest::newRow("1% larger") << QSize(200, 100) << QSizeF(202, 101);
        QTest::newRow("1% smaller") << QSize(200, 100) << QSizeF(198, 99.5);
        QTest::newRow("2% smaller") << QSize(200, 100) << QSizeF(196, 98);
    }
    void nearlyOneToOneIsSmooth() {
        QFETCH(QSize, frame);
        QFETCH(QSizeF, tile);
        const QImage picture = noisy_frame(frame);
        HomeVideoTile item;
        item.setSize(tile);
        item.pushFrame(picture);
        const QRectF all(0, 0, 1, 1);
        for (const bool flip : {false, true}) {
            item.setFlipH(flip);
            item.setFlipV(flip);
            const QImage now = render(item);
            QImage before(now.size(), now.format());
            before.fill(Qt::white);
            QPainter painter(&before);
            reference_paint(&painter, tile, picture, flip, flip, all);
            painter.end();
            const int diff = max_difference(now, before);
            QVERIFY2(diff <= (flip ? 2 : 0),
                     qPrintable(QStringLiteral("flip %1: difference %2").arg(flip).arg(diff)));
        }
    }

    // Which draws go 1:1: exactly the source's size in device pixels, put
    // where the painter puts an unscaled draw.
    void oneToOneOnlyForUnscaledDraws_data() {
        QTest::addColumn<QRectF>("dst");
        QTest::addColumn<qreal>("dpr");
        QTest::addColumn<bool>("one_to_one");
        QTest::newRow("same size at 0,0") << QRectF(0, 0, 64, 48) << 1.0 << true;
        QTest::newRow("whole offset") << QRectF(10, 3, 64, 48) << 1.0 << true;
        QTest::newRow("half-pixel offset") << QRectF(10.5, 3, 64, 48) << 1.0 << true;
        QTest::newRow("fractional size") << QRectF(10, 3, 64.5, 48) << 1.0 << false;
        QTest::newRow("one pixel narrower") << QRectF(0, 0, 63, 48) << 1.0 << false;
        QTest::newRow("ratio 2, half the size") << QRectF(0, 0, 32, 24) << 2.0 << true;
        QTest::newRow("ratio 2, quarter offset") << QRectF(0.25, 0, 32, 24) << 2.0 << true;
        QTest::newRow("ratio 2, scaled") << QRectF(0, 0, 33, 24) << 2.0 << false;
        QTest::newRow("ratio 1.5") << QRectF(2, 2, 64 / 1.5, 48 / 1.5) << 1.5 << true;
    }
    void oneToOneOnlyForUnscaledDraws() {
        QFETCH(QRectF, dst);
        QFETCH(qreal, dpr);
        QFETCH(bool, one_to_one);
        const QImage frame = noisy_frame(QSize(64, 48));
        QImage image(QSize(200, 200), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        QPainter painter(&image);
        const bool drawn = spotwarden::video::paint_frame(
            &painter, QRectF(0, 0, 100, 100), BG, frame, QRectF(frame.rect()), dst, true, false);
        QCOMPARE(drawn, one_to_one);
        QVERIFY(painter.testRenderHint(QPainter::SmoothPixmapTransform));
        QCOMPARE(painter.worldTransform(), QTransform());
    }

    void fit_is_by_the_frames_aspect();
    void new_tile_shows_only_background();
    void fitted_and_cropped_geometry_data();
    void fitted_and_cropped_geometry();
    void flips_data();
    void flips();
    void mirroring_leaves_held_frame_alone();
    void empty_picture_cases_show_only_background_data();
    void empty_picture_cases_show_only_background();
    void zero_sized_tile_draws_nothing_beyond_its_empty_rect();
    void property_writes_signal_only_on_change();
    void slots_are_callable_by_name();
    void push_keeps_a_shared_copy();
    void settings_are_kept_across_frames();
};

void TestVideoTile::fit_is_by_the_frames_aspect() {
    // The tile fits the frame by its aspect, across the whole height here,
    // with the bottom edge on the centres of the last row of pixels: that
    // row is the picture's. (The painted video item's own fit, by the
    // smaller ratio, differs from this one in the last digit of the
    // picture's width and place, and the painter leaves that row to the
    // background for it.)
    const QSizeF size(2336.5, 1179.5);
    HomeVideoTile tile;
    tile.setSize(size);
    tile.pushFrame(quadrants(QSize(1280, 720)));
    QCOMPARE(tile.pictureRect(),
             spotwarden::video::fitted_rect(QSizeF(1280, 720), QRectF(QPointF(), size)));
    QCOMPARE(difference_from_former(tile, QSize(2337, 1180), 1.0), 0);
    const QImage image = render(tile, QSize(2337, 1180));
    const QRectF picture = tile.pictureRect();
    for (int x = qCeil(picture.left()) + 1; x < qFloor(picture.right()) - 1; ++x) {
        const QColor want = x < picture.center().x() - 1 ? BLUE : YELLOW;
        if (std::abs(x - picture.center().x()) > 2) {
            QVERIFY2(image.pixelColor(x, 1179) == want,
                     qPrintable(QStringLiteral("pixel (%1, 1179) is %2")
                                    .arg(x)
                                    .arg(image.pixelColor(x, 1179).name())));
        }
    }
}

void TestVideoTile::new_tile_shows_only_background() {
    HomeVideoTile tile;
    tile.setSize(QSizeF(64, 48));
    QVERIFY(tile.frame().isNull());
    QCOMPARE(tile.sourceCrop(), QRectF(0, 0, 1, 1));
    QCOMPARE(tile.renderTarget(), QQuickPaintedItem::Image);
    QVERIFY(tile.opaquePainting());
    const QImage image = render(tile);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QCOMPARE(image.pixelColor(x, y), BG);
        }
    }
}

void TestVideoTile::fitted_and_cropped_geometry_data() {
    QTest::addColumn<QSize>("frame_size");
    QTest::addColumn<QRect>("marked"); // the part of the frame painted green
    QTest::addColumn<QSizeF>("tile_size");
    QTest::addColumn<QRectF>("crop");
    QTest::addColumn<QRectF>("dst"); // where the green part must land
    // Whole frames: the whole frame is green.
    QTest::newRow("landscape in square: bands above and below")
        << QSize(1920, 1080) << QRect(0, 0, 1920, 1080) << QSizeF(1000, 1000) << QRectF(0, 0, 1, 1)
        << QRectF(0, 218.75, 1000, 562.5);
    QTest::newRow("portrait in landscape: bars left and right")
        << QSize(1080, 1920) << QRect(0, 0, 1080, 1920) << QSizeF(1000, 500) << QRectF(0, 0, 1, 1)
        << QRectF(359.375, 0, 281.25, 500);
    QTest::newRow("same aspect fills the tile")
        << QSize(320, 240) << QRect(0, 0, 320, 240) << QSizeF(400, 300) << QRectF(0, 0, 1, 1)
        << QRectF(0, 0, 400, 300);
    // Crops: only the marked part of the frame is green, and it must be the
    // only thing drawn, at its place in the fitted frame and not enlarged.
    QTest::newRow("right half stays at its place")
        << QSize(1920, 1080) << QRect(960, 0, 960, 1080) << QSizeF(1000, 1000)
        << QRectF(0.5, 0, 0.5, 1) << QRectF(500, 218.75, 500, 562.5);
    QTest::newRow("centre quarter is not enlarged")
        << QSize(640, 480) << QRect(160, 120, 320, 240) << QSizeF(800, 600)
        << QRectF(0.25, 0.25, 0.5, 0.5) << QRectF(200, 150, 400, 300);
    QTest::newRow("crop reaching outside the picture is clipped to it")
        << QSize(400, 300) << QRect(200, 0, 200, 300) << QSizeF(400, 300) << QRectF(0.5, 0, 1.0, 1)
        << QRectF(200, 0, 200, 300);
}

void TestVideoTile::fitted_and_cropped_geometry() {
    QFETCH(QSize, frame_size);
    QFETCH(QRect, marked);
    QFETCH(QSizeF, tile_size);
    QFETCH(QRectF, crop);
    QFETCH(QRectF, dst);
    HomeVideoTile tile;
    tile.setSize(tile_size);
    tile.setSourceCrop(crop);
    tile.pushFrame(two_tone(frame_size, marked, GREEN, RED));
    const QImage image = render(tile);
    QString where;
    QVERIFY2(check_layout(image, dst, GREEN, &where), qPrintable(where));
}

void TestVideoTile::flips_data() {
    QTest::addColumn<bool>("flip_h");
    QTest::addColumn<bool>("flip_v");
    QTest::addColumn<QRectF>("crop");
    // Colours expected at the centres of the four quadrants of the tile
    // (top-left, top-right, bottom-left, bottom-right); BG where nothing shows.
    QTest::addColumn<QList<QColor>>("quads");
    QTest::newRow("none") << false << false << QRectF(0, 0, 1, 1)
                          << QList<QColor>{RED, GREEN, BLUE, YELLOW};
    QTest::newRow("horizontal") << true << false << QRectF(0, 0, 1, 1)
                                << QList<QColor>{GREEN, RED, YELLOW, BLUE};
    QTest::newRow("vertical") << false << true << QRectF(0, 0, 1, 1)
                              << QList<QColor>{BLUE, YELLOW, RED, GREEN};
    QTest::newRow("both: turned by 180 degrees")
        << true << true << QRectF(0, 0, 1, 1) << QList<QColor>{YELLOW, BLUE, GREEN, RED};
    // The crop refers to the mirrored picture: its left half is the mirror
    // image of the received right half.
    QTest::newRow("horizontal with left-half crop")
        << true << false << QRectF(0, 0, 0.5, 1) << QList<QColor>{GREEN, BG, YELLOW, BG};
}

void TestVideoTile::flips() {
    QFETCH(bool, flip_h);
    QFETCH(bool, flip_v);
    QFETCH(QRectF, crop);
    QFETCH(QList<QColor>, quads);
    HomeVideoTile tile;
    tile.setSize(QSizeF(200, 100));
    tile.setFlipH(flip_h);
    tile.setFlipV(flip_v);
    tile.setSourceCrop(crop);
    tile.pushFrame(quadrants(QSize(40, 20)));
    const QImage image = render(tile);
    const QPoint centres[] = {{50, 25}, {150, 25}, {50, 75}, {150, 75}};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(image.pixelColor(centres[i]), quads[i]);
    }
}

void TestVideoTile::mirroring_leaves_held_frame_alone() {
    HomeVideoTile tile;
    tile.setSize(QSizeF(40, 20));
    const QImage frame = quadrants(QSize(40, 20));
    tile.pushFrame(frame);
    tile.setFlipH(true);
    tile.setFlipV(true);
    render(tile);
    render(tile);
    QCOMPARE(tile.frame(), frame);
    QCOMPARE(tile.frame().pixelColor(0, 0), RED);
}

void TestVideoTile::empty_picture_cases_show_only_background_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("null push after a frame") << "push-null";
    QTest::newRow("clear after a frame") << "clear";
    QTest::newRow("crop of width 0") << "crop-w0";
    QTest::newRow("crop of negative height") << "crop-h-neg";
}

void TestVideoTile::empty_picture_cases_show_only_background() {
    QFETCH(QString, action);
    HomeVideoTile tile;
    tile.setSize(QSizeF(32, 24));
    tile.pushFrame(two_tone(QSize(32, 24), QRect(0, 0, 32, 24), GREEN, GREEN));
    if (action == "push-null") {
        tile.pushFrame(QImage());
    } else if (action == "clear") {
        tile.clearFrame();
    } else if (action == "crop-w0") {
        tile.setSourceCrop(QRectF(0.2, 0, 0, 1));
    } else {
        tile.setSourceCrop(QRectF(0, 0.5, 1, -0.5));
    }
    const QImage image = render(tile);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QCOMPARE(image.pixelColor(x, y), BG);
        }
    }
}

void TestVideoTile::zero_sized_tile_draws_nothing_beyond_its_empty_rect() {
    for (const QSizeF size : {QSizeF(0, 50), QSizeF(50, 0), QSizeF(0, 0)}) {
        HomeVideoTile tile;
        tile.setSize(size);
        tile.pushFrame(two_tone(QSize(10, 10), QRect(0, 0, 10, 10), GREEN, GREEN));
        const QImage image = render(tile, QSize(20, 20));
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                QCOMPARE(image.pixelColor(x, y), QColor(Qt::white));
            }
        }
    }
}

void TestVideoTile::property_writes_signal_only_on_change() {
    HomeVideoTile tile;
    QSignalSpy flips(&tile, &HomeVideoTile::_flipChanged);
    QSignalSpy crops(&tile, &HomeVideoTile::_sourceCropChanged);
    tile.setFlipH(false);
    tile.setFlipV(false);
    tile.setSourceCrop(QRectF(0, 0, 1, 1));
    tile.setSourceCrop(QRectF(0, 0, 1, 1.0 + 1e-14)); // fuzzily equal
    QCOMPARE(flips.count(), 0);
    QCOMPARE(crops.count(), 0);
    tile.setFlipH(true);
    tile.setFlipV(true);
    tile.setFlipV(true);
    QCOMPARE(flips.count(), 2);
    // Out-of-range crops are stored unchanged, through the Qt property too.
    QVERIFY(tile.setProperty("sourceCrop", QRectF(-0.5, 0.25, 2.0, 0.5)));
    QCOMPARE(crops.count(), 1);
    QCOMPARE(tile.sourceCrop(), QRectF(-0.5, 0.25, 2.0, 0.5));
    QVERIFY(tile.setProperty("flipH", false));
    QCOMPARE(tile.property("flipH").toBool(), false);
    QCOMPARE(flips.count(), 3);
}

void TestVideoTile::slots_are_callable_by_name() {
    HomeVideoTile tile;
    tile.setSize(QSizeF(20, 20));
    const QImage frame = two_tone(QSize(20, 20), QRect(0, 0, 20, 20), GREEN, GREEN);
    QObject* surface = &tile; // the canvas bridge knows the tile only as a QObject
    QVERIFY(QMetaObject::invokeMethod(surface, "pushFrame", Q_ARG(QImage, frame)));
    QCOMPARE(render(tile).pixelColor(10, 10), GREEN);
    QVERIFY(QMetaObject::invokeMethod(surface, "clearFrame"));
    QCOMPARE(render(tile).pixelColor(10, 10), BG);
    QVERIFY(QMetaObject::invokeMethod(surface, "pushFrame", Q_ARG(QImage, frame)));
    QVERIFY(QMetaObject::invokeMethod(surface, "pushFrame")); // no argument: clears
    QVERIFY(tile.frame().isNull());
    QCOMPARE(render(tile).pixelColor(10, 10), BG);
}

void TestVideoTile::push_keeps_a_shared_copy() {
    HomeVideoTile tile;
    const QImage frame = quadrants(QSize(8, 8));
    tile.pushFrame(frame);
    QCOMPARE(tile.frame().cacheKey(), frame.cacheKey());
    QCOMPARE(tile.frame().constBits(), frame.constBits());
}

void TestVideoTile::settings_are_kept_across_frames() {
    HomeVideoTile tile;
    tile.setSize(QSizeF(200, 100));
    tile.setFlipH(true);
    tile.pushFrame(quadrants(QSize(40, 20)));
    tile.clearFrame();
    tile.pushFrame(quadrants(QSize(40, 20)));
    QCOMPARE(render(tile).pixelColor(50, 25), GREEN);
}

SW_TEST_MAIN(TestVideoTile)
#include "test_video_tile.moc"
