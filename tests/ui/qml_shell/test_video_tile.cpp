// The home video tile: geometry of the fitted, cropped picture, flips, the
// background, and the slots called by name.

#include "ui/qml_shell/video_tile.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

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
    if (!canvas.isValid()) {
        canvas = QSize(std::max(1, int(tile.width())), std::max(1, int(tile.height())));
    }
    QImage image(canvas, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    tile.paint(&painter);
    painter.end();
    return image;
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

/// Quadrants: top-left red, top-right green, bottom-left blue, bottom-right yellow.
QImage quadrants(QSize size) {
    QImage frame(size, QImage::Format_RGB32);
    const int w = size.width() / 2;
    const int h = size.height() / 2;
    QPainter p(&frame);
    p.fillRect(0, 0, w, h, RED);
    p.fillRect(w, 0, size.width() - w, h, GREEN);
    p.fillRect(0, h, w, size.height() - h, BLUE);
    p.fillRect(w, h, size.width() - w, size.height() - h, YELLOW);
    return frame;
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

private slots:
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

QTEST_MAIN(TestVideoTile)
#include "test_video_tile.moc"
