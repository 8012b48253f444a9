// The home video tile's pictureRect: where the whole picture lies in the
// tile, which the canvas page lays marks and pointer handling over. It must
// match what paint() draws for any frame aspect, and hold still while the
// video is gone.

#include "support/test_main.h"
#include "ui/qml_shell/video_tile.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

using spotwarden::ui::HomeVideoTile;

namespace {

// The expected colour beside the picture, read from the tile's own constant so that a changed
// background needs no edit here.
const QColor BG(HomeVideoTile::BACKGROUND);
const QColor FRAME(200, 40, 40);

// One solid colour, so scaling the frame can't change what a sample inside the picture reads.
QImage frame_of(QSize size) {
    QImage frame(size, QImage::Format_RGB32);
    frame.fill(FRAME);
    return frame;
}

// Calls paint() directly, with no window or scene. A new QImage holds uninitialised memory, so it
// is filled first; white is far from FRAME, so an area that paint() skips can't pass as picture.
QImage render(HomeVideoTile& tile) {
    QImage image(int(tile.width()), int(tile.height()), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    tile.paint(&painter);
    return image;
}

// Each channel may be off by up to 7: a red of 207 still matches 200, 208 doesn't.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 8 && std::abs(a.green() - b.green()) < 8 &&
           std::abs(a.blue() - b.blue()) < 8;
}

} // namespace

// Q_OBJECT in a .cpp file needs the .moc include at the end of the file, or the class doesn't
// link.
class TestVideoTilePictureRect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void follows_the_frame_aspect_data();
    void follows_the_frame_aspect();
    void holds_the_last_aspect_without_a_frame();
    void follows_the_tile_size_and_signals_only_changes();
};

// The expected rectangle is the frame scaled by the smaller of the two side ratios and centred.
// For 640x480 in 800x450 the ratios are 1.25 and 0.9375, so the picture is 600x450 and starts at
// (800 - 600) / 2 = 100.
void TestVideoTilePictureRect::follows_the_frame_aspect_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSizeF>("tile");
    QTest::addColumn<QRectF>("expected");
    QTest::newRow("4:3 pillarboxed")
        << QSize(640, 480) << QSizeF(800, 450) << QRectF(100, 0, 600, 450);
    QTest::newRow("16:9 fills") << QSize(1920, 1080) << QSizeF(800, 450) << QRectF(0, 0, 800, 450);
    QTest::newRow("1:1 pillarboxed")
        << QSize(500, 500) << QSizeF(800, 450) << QRectF(175, 0, 450, 450);
    // The position isn't rounded to whole pixels: (400 - 225) / 2 = 87.5.
    QTest::newRow("16:9 letterboxed")
        << QSize(1920, 1080) << QSizeF(400, 400) << QRectF(0, 87.5, 400, 225);
    QTest::newRow("portrait") << QSize(1080, 1920) << QSizeF(1000, 500)
                              << QRectF(359.375, 0, 281.25, 500);
}

void TestVideoTilePictureRect::follows_the_frame_aspect() {
    QFETCH(QSize, frame);
    QFETCH(QSizeF, tile);
    QFETCH(QRectF, expected);
    HomeVideoTile item;
    item.setSize(tile);
    item.pushFrame(frame_of(frame));
    QCOMPARE(item.pictureRect(), expected);

    // The picture is painted exactly there: just inside each edge the frame,
    // just outside it the background.
    const QImage image = render(item);
    const QRectF r = expected;
    // Two pixels of distance keep the samples off an edge that falls within a pixel. With a top of
    // 87.5 the samples round to rows 90 and 86, clear of row 87.
    const QPointF inside[] = {{r.left() + 2, r.center().y()},
                              {r.right() - 2, r.center().y()},
                              {r.center().x(), r.top() + 2},
                              {r.center().x(), r.bottom() - 2}};
    for (const QPointF& p : inside) {
        QVERIFY2(near(image.pixelColor(p.toPoint()), FRAME), qPrintable(QString::number(p.x())));
    }
    const QPointF outside[] = {{r.left() - 2, r.center().y()},
                               {r.right() + 2, r.center().y()},
                               {r.center().x(), r.top() - 2},
                               {r.center().x(), r.bottom() + 2}};
    for (const QPointF& p : outside) {
        // Where the picture touches the tile's edge there is no background to sample, and the
        // point would lie outside the image. The "16:9 fills" row skips all four points.
        if (QRectF(0, 0, tile.width(), tile.height()).contains(p)) {
            QVERIFY(near(image.pixelColor(p.toPoint()), BG));
        }
    }
}

void TestVideoTilePictureRect::holds_the_last_aspect_without_a_frame() {
    HomeVideoTile item;
    item.setSize(QSizeF(800, 800));
    // Before any frame: a 16:9 picture.
    QCOMPARE(item.pictureRect(), QRectF(0, 175, 800, 450));
    item.pushFrame(frame_of(QSize(400, 300)));
    // 4:3 at the full width of 800 is 600 high, which leaves 100 above. It differs from the 16:9
    // start, so falling back to that would show.
    const QRectF four_three(0, 100, 800, 600);
    QCOMPARE(item.pictureRect(), four_three);
    // Created after the first frame, so that frame's own change isn't counted.
    QSignalSpy changed(&item, &HomeVideoTile::pictureRectChanged);
    item.clearFrame();
    QCOMPARE(item.pictureRect(), four_three);
    // A null image must count as no frame, not as a picture without an aspect.
    item.pushFrame(QImage());
    QCOMPARE(item.pictureRect(), four_three);
    QCOMPARE(changed.count(), 0);
    // A frame of another size but the same aspect moves nothing either.
    item.pushFrame(frame_of(QSize(800, 600)));
    QCOMPARE(changed.count(), 0);
}

void TestVideoTilePictureRect::follows_the_tile_size_and_signals_only_changes() {
    HomeVideoTile item;
    item.setSize(QSizeF(800, 450));
    item.pushFrame(frame_of(QSize(1600, 900)));
    QSignalSpy changed(&item, &HomeVideoTile::pictureRectChanged);
    // The height still limits the picture, so its size stays 800x450 and just its left edge moves,
    // from 0 to 100. That alone must signal. The spy isn't cleared, so the counts below add up.
    item.setSize(QSizeF(1000, 450));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(item.pictureRect(), QRectF(100, 0, 800, 450));
    item.pushFrame(frame_of(QSize(450, 450)));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(item.pictureRect(), QRectF(275, 0, 450, 450));
    // A tile without width has an empty picture, and getting there is a change like the others.
    item.setSize(QSizeF(0, 450));
    QCOMPARE(changed.count(), 3);
    QVERIFY(item.pictureRect().isEmpty());
}

SW_TEST_MAIN(TestVideoTilePictureRect)
#include "test_video_tile_picture_rect.moc"
