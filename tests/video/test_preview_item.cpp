// The painted QML video item: background fill, aspect-fit placement with a
// fractional target, mirroring, the property/slot interface and repaints.

#include "support/test_main.h"
#include "support/video_paint.h"
#include "video/quick/preview_item.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>
#include <QtMath>

#include <vector>

using spotwarden::video::VideoPreviewItem;

namespace {

// qRgb sets alpha to 255, so this value can be compared exactly with pixel() results from opaque
// images. Bars are checked with equality, picture areas with near().
const QRgb BG = qRgb(0x09, 0x0d, 0x14);
const QRgb RED = qRgb(255, 0, 0);
const QRgb GREEN = qRgb(0, 255, 0);
const QRgb BLUE = qRgb(0, 0, 255);
const QRgb YELLOW = qRgb(255, 255, 0);

// The tests read the four colours as red top left, green top right, blue bottom left and yellow
// bottom right, so one probe per quadrant reveals any flip.
QImage quadrants(int w, int h) {
    return spotwarden::testing::quadrants(QSize(w, h));
}

// Compares channel by channel and ignores alpha. The tolerance absorbs small rounding from smooth
// scaling, while the pure test colours differ by 255 in at least one channel and cannot be
// confused.
bool near(QRgb a, QRgb b, int tol = 6) {
    return std::abs(qRed(a) - qRed(b)) <= tol && std::abs(qGreen(a) - qGreen(b)) <= tol &&
           std::abs(qBlue(a) - qBlue(b)) <= tol;
}

QString rgbText(QRgb c) {
    return QStringLiteral("(%1,%2,%3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c));
}

QImage paintItem(VideoPreviewItem& item, int w, int h) {
    return spotwarden::testing::paint_item(item, QSize(w, h));
}

/// A paint device whose engine records what is drawn, with the exact
/// floating-point rectangles the painter was given.
class RecordingEngine : public QPaintEngine {
public:
    // One recorded draw call. The hints are copied at the time of the call, so a later change of
    // painter state does not alter an earlier record.
    struct Draw {
        QRectF target;
        QRectF source;
        QImage image;
        QPainter::RenderHints hints;
    };
    // Both lists grow over every paint on the same device. A test that paints twice and counts
    // calls must clear the list in between.
    std::vector<Draw> draws;
    std::vector<QRectF> fills;
    QPainter::RenderHints hints;

    // With all features claimed, QPainter emulates nothing and hands its primitives on as they
    // are. With fewer, it could split or convert a draw, and the recorded rectangles would no
    // longer be the ones the item passed.
    RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    // QPainter stays inactive if this returns false, and nothing would then be recorded.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    // The painter reports state changes before the next primitive, with flags for what changed.
    // Hints are read only when flagged and otherwise keep their last value. Transform changes are
    // not recorded, so the stored rectangles are in the painter's own coordinates.
    void updateState(const QPaintEngineState& state) override {
        if (state.state() & QPaintEngine::DirtyHints) {
            hints = state.renderHints();
        }
    }
    void drawRects(const QRectF* rects, int count) override {
        for (int i = 0; i < count; ++i) {
            fills.push_back(rects[i]);
        }
    }
    // Integer rectangles go into the same list as floating-point ones, so the number of fills does
    // not depend on which overload the painter picks.
    void drawRects(const QRect* rects, int count) override {
        for (int i = 0; i < count; ++i) {
            fills.push_back(QRectF(rects[i]));
        }
    }
    // A pixmap is turned into an image so that both ways of drawing a picture end up in one list.
    void drawPixmap(const QRectF& r, const QPixmap& pm, const QRectF& sr) override {
        draws.push_back({r, sr, pm.toImage(), hints});
    }
    // Storing the QImage shares its data instead of copying the pixels, so its cacheKey() stays
    // that of the image drawn. The test that checks for needless copies relies on this.
    void drawImage(const QRectF& r, const QImage& image, const QRectF& sr,
                   Qt::ImageConversionFlags) override {
        draws.push_back({r, sr, image, hints});
    }
    Type type() const override { return QPaintEngine::User; }
};

// A device without pixels: it answers the painter's size and resolution queries and passes every
// primitive to the recording engine. It reports 96 dpi and a pixel ratio of 1, so no high-DPI
// scaling enters the recorded numbers.
class RecordingDevice : public QPaintDevice {
public:
    RecordingDevice(int w, int h) : _w(w), _h(h) {}
    QPaintEngine* paintEngine() const override { return &engine; }
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth:
            return _w;
        case PdmHeight:
            return _h;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        // Qt expects this metric as an integer multiplied by a fixed scale, so that fractional
        // ratios fit. A plain 1 would be read as a ratio close to zero.
        case PdmDevicePixelRatioScaled:
            return 1 * devicePixelRatioFScale();
        case PdmDepth:
            return 32;
        default:
            return 0;
        }
    }
    // Mutable because paintEngine() is const but must return a non-const pointer. Public so that
    // tests can read and clear the records.
    mutable RecordingEngine engine;

private:
    int _w, _h;
};

/// The item's paint by its own steps: fill, the frame (a mirrored copy when a
/// flip is on) scaled by the smaller of the two ratios of item to frame,
/// centred, drawn smoothly.
void reference_paint(QPainter* p, QSizeF size, const QImage& frame, bool flip_h, bool flip_v) {
    const QRectF bounds(0, 0, size.width(), size.height());
    // The fill comes first and covers the whole area, so whatever the picture leaves free remains
    // as bars.
    p->fillRect(bounds, QColor(BG));
    const QImage m = (flip_h || flip_v) ? frame.mirrored(flip_h, flip_v) : frame;
    // The smaller ratio makes both sides fit. A 320x180 frame in a 400x180 item gives min(1.25, 1)
    // = 1, so the picture keeps its size and 40 pixels remain on each side. The frame must not be
    // empty, as its sides are divisors.
    const double scale = std::min(bounds.width() / m.width(), bounds.height() / m.height());
    const double tw = m.width() * scale, th = m.height() * scale;
    // The hint must be set before the draw, since it only affects primitives issued after it.
    p->setRenderHint(QPainter::SmoothPixmapTransform);
    p->drawImage(QRectF((bounds.width() - tw) / 2.0, (bounds.height() - th) / 2.0, tw, th), m,
                 QRectF(m.rect()));
}

/// The item subclassed only to count paints requested by the scene graph.
class CountingItem : public VideoPreviewItem {
public:
    int paints = 0;
    // Counts the call, then paints as the base class does, so a window shows the same picture as
    // with the plain item.
    void paint(QPainter* p) override {
        ++paints;
        VideoPreviewItem::paint(p);
    }
};

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the test of the same name, which then runs once per row and reads its columns with QFETCH by the
// names given there.
class TestPreviewItem : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A frame of the item's size (also with bars of whole pixels, and at a
    // device pixel ratio of 2) is copied 1:1 and mirrored by the painter:
    // the same pixels as the former paint's fill, mirrored copy and smooth draw.
    void oneToOneAndFlippedPaintsEqualFormerPaint_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSizeF>("item");
        QTest::addColumn<qreal>("dpr");
        QTest::newRow("item's size") << QSize(320, 180) << QSizeF(320, 180) << 1.0;
        QTest::newRow("pillarbox") << QSize(320, 180) << QSizeF(400, 180) << 1.0;
        // At scale 1 the spare height is 240 - 180 = 60, so bars of 30 whole rows lie above and
        // below and the picture still falls on the pixel grid.
        QTest::newRow("letterbox") << QSize(320, 180) << QSizeF(320, 240) << 1.0;
        // The item measures 160x90 in logical units, which at ratio 2 covers 320x180 device
        // pixels: one for each pixel of the frame.
        QTest::newRow("ratio 2") << QSize(320, 180) << QSizeF(160, 90) << 2.0;
    }
    void oneToOneAndFlippedPaintsEqualFormerPaint() {
        QFETCH(QSize, frame);
        QFETCH(QSizeF, item);
        QFETCH(qreal, dpr);
        QImage picture(frame, QImage::Format_RGB32);
        for (int y = 0; y < frame.height(); ++y) {
            for (int x = 0; x < frame.width(); ++x) {
                // Neighbouring pixels differ strongly, red by 37 per column (modulo 256), so a
                // shift by one pixel or any resampling changes the result. Flat colours would hide
                // both.
                picture.setPixel(x, y, qRgb((x * 37 + y) & 255, (y * 11) & 255, (x ^ y) & 255));
            }
        }
        VideoPreviewItem it;
        it.setSize(item);
        it.pushFrame(picture);
        // Renders a paint function into a fresh image of the item's size in device pixels. The
        // magenta start value exposes pixels that only one of the two paints covers.
        const auto render = [&](auto paint) {
            QImage image(qCeil(item.width() * dpr), qCeil(item.height() * dpr),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::magenta);
            QPainter p(&image);
            paint(&p);
            return image;
        };
        // One item with a single pushed frame goes through all four flip combinations, so each
        // paint must follow the current flags and not a result kept from the previous round.
        for (const bool h : {false, true}) {
            for (const bool v : {false, true}) {
                it.setFlipH(h);
                it.setFlipV(v);
                const QImage now = render([&](QPainter* p) { it.paint(p); });
                const QImage before =
                    render([&](QPainter* p) { reference_paint(p, item, picture, h, v); });
                QVERIFY2(now == before,
                         qPrintable(QStringLiteral("flipH %1 flipV %2").arg(h).arg(v)));
            }
        }
    }

    // The fit scales by the smaller ratio of item to frame: pixel for pixel
    // the reference's paint, also where the bottom edge falls on the centres
    // of a row of pixels, which then keeps the background. (The home tile's
    // fit, by the frame's aspect, differs from this one in the last digit of
    // the picture's width and place, and the painter paints that row for
    // it.)
    void fitIsTheSmallerRatio_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSizeF>("item");
        QTest::addColumn<int>("backgroundRow"); // -1: none to check
        // The ratios are 1.825 and 1.638, so the height decides and the picture fills the full
        // 1179.5. Its bottom edge then runs through the centre of row 1179, the last of the 1180
        // rows in the rounded-up image.
        QTest::newRow("bottom edge on a pixel centre")
            << QSize(1280, 720) << QSizeF(2336.5, 1179.5) << 1179;
        QTest::newRow("fractional pillarbox") << QSize(640, 480) << QSizeF(300, 200) << -1;
        // The width decides here: 99.5 / 160 = 0.621875 gives a height of 55.96875 and a top edge
        // at about 22.17, so both horizontal edges fall between pixels.
        QTest::newRow("fractional letterbox") << QSize(160, 90) << QSizeF(99.5, 100.3) << -1;
    }
    void fitIsTheSmallerRatio() {
        QFETCH(QSize, frame);
        QFETCH(QSizeF, item);
        QFETCH(int, backgroundRow);
        const QImage picture = quadrants(frame.width(), frame.height());
        VideoPreviewItem it;
        it.setSize(item);
        it.pushFrame(picture);
        // The image is rounded up to whole pixels and starts white, so a row that was never
        // painted can be told from one that holds the background.
        const auto render = [&](auto paint) {
            QImage image(qCeil(item.width()), qCeil(item.height()), QImage::Format_RGB32);
            image.fill(Qt::white);
            QPainter p(&image);
            paint(&p);
            return image;
        };
        const QImage now = render([&](QPainter* p) { it.paint(p); });
        QVERIFY(now ==
                render([&](QPainter* p) { reference_paint(p, item, picture, false, false); }));
        if (backgroundRow >= 0) {
            for (int x = 0; x < now.width(); ++x) {
                QVERIFY2(now.pixel(x, backgroundRow) == BG,
                         qPrintable(QStringLiteral("pixel (%1, %2) is %3")
                                        .arg(x)
                                        .arg(backgroundRow)
                                        .arg(rgbText(now.pixel(x, backgroundRow)))));
            }
            // The row above it is the picture's.
            QVERIFY(near(now.pixel(now.width() / 2 - 20, backgroundRow - 1), BLUE));
        }
    }

    // Qt Test calls this once before all other tests, wherever it stands in the class. The
    // graphics API has to be chosen before the first QQuickWindow is created, and the software
    // backend needs no GPU.
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void interfaceThroughMetaObject() {
        VideoPreviewItem item;
        QCOMPARE(item.renderTarget(), QQuickPaintedItem::Image);
        // Opaque painting tells the scene graph that the item covers its whole area, so paint must
        // fill the background even when there is no frame.
        QVERIFY(item.opaquePainting());
        QCOMPARE(item.property("flipH").toBool(), false);
        QCOMPARE(item.property("flipV").toBool(), false);

        const QMetaObject* mo = item.metaObject();
        // The lookup needs the exact normalized signature and returns -1 when there is none. The
        // form without an argument is a separate entry, and callers by name depend on it.
        QVERIFY(mo->indexOfSlot("pushFrame(QImage)") >= 0);
        QVERIFY(mo->indexOfSlot("pushFrame()") >= 0);
        QVERIFY(mo->indexOfSlot("clearFrame()") >= 0);
        QVERIFY(mo->indexOfSignal("_flipChanged()") >= 0);
        // Both flags share one notify signal, so a binding on either is evaluated again when the
        // other changes.
        QCOMPARE(mo->property(mo->indexOfProperty("flipH")).notifySignal().name(), "_flipChanged");
        QCOMPARE(mo->property(mo->indexOfProperty("flipV")).notifySignal().name(), "_flipChanged");
    }

    void pushAndClearByName() {
        VideoPreviewItem item;
        item.setSize(QSizeF(40, 40));
        const QImage frame = quadrants(40, 40);
        const QImage empty;

        // The item lives in the calling thread, so invokeMethod runs the slot at once and the
        // paint on the next line already sees its effect. It returns false if no matching method
        // exists.
        QVERIFY(QMetaObject::invokeMethod(&item, "pushFrame", Q_ARG(QImage, frame)));
        QVERIFY(near(paintItem(item, 40, 40).pixel(5, 5), RED));
        QVERIFY(QMetaObject::invokeMethod(&item, "clearFrame"));
        QCOMPARE(paintItem(item, 40, 40).pixel(5, 5), BG);

        // The argument-less form and a null image both mean "no frame".
        QVERIFY(QMetaObject::invokeMethod(&item, "pushFrame", Q_ARG(QImage, frame)));
        QVERIFY(QMetaObject::invokeMethod(&item, "pushFrame"));
        QCOMPARE(paintItem(item, 40, 40).pixel(5, 5), BG);
        // A frame is stored again first, so that the null image has something to remove and the
        // check cannot pass on an item that was already empty.
        QVERIFY(QMetaObject::invokeMethod(&item, "pushFrame", Q_ARG(QImage, frame)));
        QVERIFY(QMetaObject::invokeMethod(&item, "pushFrame", Q_ARG(QImage, empty)));
        QCOMPARE(paintItem(item, 40, 40).pixel(5, 5), BG);
        // Clearing an empty item is harmless.
        item.clearFrame();
        QCOMPARE(paintItem(item, 40, 40).pixel(5, 5), BG);
    }

    void pushSharesAndNeverWritesTheCallersImage() {
        VideoPreviewItem item;
        item.setSize(QSizeF(40, 40));
        QImage frame = quadrants(40, 40);
        // The key identifies the shared pixel data and changes when the image detaches or is
        // modified, so an equal key later proves that nothing was written or copied.
        const qint64 key = frame.cacheKey();
        item.pushFrame(frame);
        item.setFlipH(true);
        item.setFlipV(true);
        RecordingDevice dev(40, 40);
        {
            QPainter p(&dev);
            item.paint(&p);
        }
        // The caller's image is untouched by the mirroring in paint.
        QCOMPARE(frame.cacheKey(), key);
        QCOMPARE(frame.pixel(5, 5), RED);

        // Without flips, the stored value itself is drawn: no copy was made.
        item.setFlipH(false);
        item.setFlipV(false);
        // The device still holds the draw of the flipped paint, which would make the count below
        // 2.
        dev.engine.draws.clear();
        {
            QPainter p(&dev);
            item.paint(&p);
        }
        QCOMPARE(dev.engine.draws.size(), size_t(1));
        // An equal key means the drawn image shares its data with the caller's: neither a
        // conversion nor a mirrored copy took place.
        QCOMPARE(dev.engine.draws[0].image.cacheKey(), key);

        // The caller may change its own image afterwards; the item keeps the
        // picture it was given.
        frame.fill(Qt::black);
        // Filling the shared image detaches the caller's copy, so the item still holds the old
        // pixels and shows red, not black.
        QVERIFY(near(paintItem(item, 40, 40).pixel(5, 5), RED));
    }

    // One spy counts the changes of both flags, so the expected number runs on through the test: a
    // real change adds one and a repeated value adds none.
    void flipPropertiesSignalOnceOnChange() {
        VideoPreviewItem item;
        QSignalSpy spy(&item, &VideoPreviewItem::_flipChanged);
        // setProperty() returns true for a declared property even if the value stays the same. For
        // an undeclared name it would create a dynamic property and return false.
        QVERIFY(item.setProperty("flipH", false));
        QCOMPARE(spy.count(), 0);
        QVERIFY(item.setProperty("flipH", true));
        QCOMPARE(spy.count(), 1);
        QVERIFY(item.setProperty("flipH", true));
        QCOMPARE(spy.count(), 1);
        QVERIFY(item.setProperty("flipV", true));
        QCOMPARE(spy.count(), 2);
        QVERIFY(item.setProperty("flipV", true));
        QCOMPARE(spy.count(), 2);
        item.setFlipV(false);
        QCOMPARE(spy.count(), 3);
        QCOMPARE(item.flipH(), true);
        QCOMPARE(item.flipV(), false);
    }

    // Where the frame lands, with the exact (fractional) rectangle handed to
    // the painter.
    void targetGeometry_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSizeF>("item");
        QTest::addColumn<QRectF>("target");
        // Scale min(400 / 1920, 400 / 1080) = 0.2083 gives 400x225, and half of the remaining 175
        // is the top offset of 87.5. Rounding to whole pixels would fail this row.
        QTest::newRow("wide frame in square item")
            << QSize(1920, 1080) << QSizeF(400, 400) << QRectF(0, 87.5, 400, 225);
        QTest::newRow("fractional pillarbox")
            << QSize(640, 480) << QSizeF(300, 200) << QRectF(50.0 / 3.0, 0, 800.0 / 3.0, 200);
        QTest::newRow("enlarged to fill")
            << QSize(320, 240) << QSizeF(640, 480) << QRectF(0, 0, 640, 480);
        QTest::newRow("tall frame in wide item")
            << QSize(100, 400) << QSizeF(400, 200) << QRectF(175, 0, 50, 200);
        // The ratios are 2 and 2.5. Although the frame is tall, the width decides, giving 200x800
        // with 100 above and below.
        QTest::newRow("tall frame in tall item")
            << QSize(100, 400) << QSizeF(200, 1000) << QRectF(0, 100, 200, 800);
        QTest::newRow("wide frame in tall item")
            << QSize(400, 100) << QSizeF(100, 300) << QRectF(0, 137.5, 100, 25);
        // The ratios are 2.05 and 1.025, so the picture measures 10.25 on each side and (20.5 -
        // 10.25) / 2 = 5.125 is left beside it.
        QTest::newRow("fractional item size")
            << QSize(10, 10) << QSizeF(20.5, 10.25) << QRectF(5.125, 0, 10.25, 10.25);
    }
    void targetGeometry() {
        QFETCH(QSize, frame);
        QFETCH(QSizeF, item);
        QFETCH(QRectF, target);
        VideoPreviewItem it;
        it.setSize(item);
        const QImage img = quadrants(frame.width(), frame.height());
        it.pushFrame(img);
        // The engine keeps no pixels, so this size only has to be large enough to hold the item
        // with its fractional part rounded up.
        RecordingDevice dev(int(item.width()) + 1, int(item.height()) + 1);
        {
            QPainter p(&dev);
            it.paint(&p);
        }
        auto& e = dev.engine;
        // Exactly one fill over the exact item size, fractions included, and one draw: the bars
        // are not painted as separate pieces.
        QCOMPARE(e.fills.size(), size_t(1));
        QCOMPARE(e.fills[0], QRectF(QPointF(0, 0), item));
        QCOMPARE(e.draws.size(), size_t(1));
        const auto& d = e.draws[0];
        // qFuzzyCompare works with relative differences and is of no use when a value is 0, as x
        // and y often are here. Adding 1 to both sides avoids that; the widths and heights are
        // never 0.
        QVERIFY2(qFuzzyCompare(d.target.x() + 1, target.x() + 1) &&
                     qFuzzyCompare(d.target.y() + 1, target.y() + 1) &&
                     qFuzzyCompare(d.target.width(), target.width()) &&
                     qFuzzyCompare(d.target.height(), target.height()),
                 qPrintable(QStringLiteral("target %1,%2 %3x%4")
                                .arg(d.target.x())
                                .arg(d.target.y())
                                .arg(d.target.width())
                                .arg(d.target.height())));
        // The source is the whole frame, so the picture is fitted and not cropped.
        QCOMPARE(d.source, QRectF(img.rect()));
        // These are the hints in force at the draw itself: smooth scaling on, antialiasing off.
        QVERIFY(d.hints.testFlag(QPainter::SmoothPixmapTransform));
        QVERIFY(!d.hints.testFlag(QPainter::Antialiasing));
    }

    // Real pixels: bars keep the background, each quadrant lands where the
    // flips put it. Probes sit well inside uniform areas.
    void paintedPixels_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("item");
        QTest::addColumn<bool>("flipH");
        QTest::addColumn<bool>("flipV");
        QTest::addColumn<QRect>("target");
        QTest::addColumn<QList<QRgb>>("quad"); // TL, TR, BL, BR as shown
        const QList<QRgb> plain{RED, GREEN, BLUE, YELLOW};
        // A horizontal flip swaps the colours within each row, a vertical flip swaps the two rows,
        // and both together reverse the list.
        const QList<QRgb> h{GREEN, RED, YELLOW, BLUE};
        const QList<QRgb> v{BLUE, YELLOW, RED, GREEN};
        const QList<QRgb> hv{YELLOW, BLUE, GREEN, RED};
        // The exact target is 266.67 wide with its left edge at 66.67. The whole-pixel rectangle
        // is close enough, because it only serves to place probes well away from edges.
        QTest::newRow("wide in wide") << QSize(160, 90) << QSize(400, 150) << false << false
                                      << QRect(67, 0, 266, 150) << plain;
        QTest::newRow("wide in tall") << QSize(160, 90) << QSize(160, 400) << false << false
                                      << QRect(0, 155, 160, 90) << plain;
        QTest::newRow("tall in wide") << QSize(90, 160) << QSize(400, 160) << false << false
                                      << QRect(155, 0, 90, 160) << plain;
        QTest::newRow("tall in tall") << QSize(90, 160) << QSize(180, 400) << false << false
                                      << QRect(0, 40, 180, 320) << plain;
        QTest::newRow("flip h") << QSize(160, 90) << QSize(400, 150) << true << false
                                << QRect(67, 0, 266, 150) << h;
        QTest::newRow("flip v") << QSize(160, 90) << QSize(400, 150) << false << true
                                << QRect(67, 0, 266, 150) << v;
        QTest::newRow("both: half turn")
            << QSize(90, 160) << QSize(180, 400) << true << true << QRect(0, 40, 180, 320) << hv;
    }
    void paintedPixels() {
        QFETCH(QSize, frame);
        QFETCH(QSize, item);
        QFETCH(bool, flipH);
        QFETCH(bool, flipV);
        QFETCH(QRect, target);
        QFETCH(QList<QRgb>, quad);
        VideoPreviewItem it;
        it.setSize(item);
        // The flags are set before the frame here, while other tests set them after it. Both
        // orders have to give the same picture.
        it.setFlipH(flipH);
        it.setFlipV(flipV);
        it.pushFrame(quadrants(frame.width(), frame.height()));
        const QImage out = paintItem(it, item.width(), item.height());

        // Bars: probe a few pixels outside the target, away from its edges.
        const QList<QPoint> bars{{2, 2}, {item.width() - 3, item.height() - 3}};
        for (const QPoint& pt : bars) {
            // The margin of two pixels skips probes that lie on the picture or so close to its
            // edge that rounding could decide their colour.
            if (!target.adjusted(-2, -2, 2, 2).contains(pt)) {
                QCOMPARE(out.pixel(pt), BG);
            }
        }
        // Quarter and three-quarter points are the centres of the quadrants. For a 266x150 target
        // the offsets are 66 or 198 across and 37 or 111 down, far from the seams, where colours
        // blend.
        const int qx = target.width() / 4, qy = target.height() / 4;
        const QList<QPoint> probes{
            target.topLeft() + QPoint(qx, qy), target.topLeft() + QPoint(3 * qx, qy),
            target.topLeft() + QPoint(qx, 3 * qy), target.topLeft() + QPoint(3 * qx, 3 * qy)};
        for (int i = 0; i < 4; ++i) {
            QVERIFY2(
                near(out.pixel(probes[i]), quad[i]),
                qPrintable(
                    QStringLiteral("quadrant %1 is %2").arg(i).arg(rgbText(out.pixel(probes[i])))));
        }
    }

    // Nothing but the background: no frame, or an item with no area. The
    // empty size must not be divided by.
    void backgroundOnly_data() {
        QTest::addColumn<QSizeF>("item");
        QTest::addColumn<bool>("withFrame");
        QTest::newRow("new item") << QSizeF(50, 30) << false;
        // A frame is present in the rows without area, so it is the size alone that must prevent
        // the draw.
        QTest::newRow("zero width") << QSizeF(0, 30) << true;
        QTest::newRow("zero height") << QSizeF(50, 0) << true;
        QTest::newRow("zero size") << QSizeF(0, 0) << true;
    }
    void backgroundOnly() {
        QFETCH(QSizeF, item);
        QFETCH(bool, withFrame);
        VideoPreviewItem it;
        it.setSize(item);
        if (withFrame) {
            it.pushFrame(quadrants(16, 16));
        }
        RecordingDevice dev(64, 64);
        {
            QPainter p(&dev);
            it.paint(&p);
        }
        QCOMPARE(dev.engine.draws.size(), size_t(0));
        // Pixels can be checked only if the item has an area; for the other rows the empty draw
        // list is the whole test. Every seventh pixel is enough for a uniform surface: 8 by 5
        // probes at 50x30.
        if (item.width() > 0 && item.height() > 0) {
            const QImage out = paintItem(it, item.width(), item.height());
            for (int y = 0; y < out.height(); y += 7) {
                for (int x = 0; x < out.width(); x += 7) {
                    QCOMPARE(out.pixel(x, y), BG);
                }
            }
        }
    }

    void negativeSizeDrawsNoFrame() {
        // Item geometry may go negative (e.g. from anchors): no frame is drawn.
        VideoPreviewItem it;
        it.pushFrame(quadrants(16, 16));
        it.setWidth(-10);
        it.setHeight(20);
        RecordingDevice dev(64, 64);
        {
            QPainter p(&dev);
            it.paint(&p);
        }
        QCOMPARE(dev.engine.draws.size(), size_t(0));
    }

    void frameKeptUntilItemHasASize() {
        VideoPreviewItem it;
        it.pushFrame(quadrants(20, 20));
        // Painting while the item has no area must not discard the stored frame. The later paint
        // at 20x20 shows it without a second push.
        QImage out = paintItem(it, 0, 0);
        it.setSize(QSizeF(20, 20));
        out = paintItem(it, 20, 20);
        QVERIFY(near(out.pixel(3, 3), RED));
        QVERIFY(near(out.pixel(16, 16), YELLOW));
    }

    // In a real window (software scene graph) a frame of the item's size is
    // shown pixel for pixel, mirrored, with the background beside it.
    void frameOfItsSizeShowsUnresampledInWindow() {
        QQuickWindow window;
        window.resize(100, 60);
        // Magenta appears in neither the bars nor the fill, so a place the item failed to cover
        // stands out in the comparison.
        window.setColor(Qt::magenta);
        // Declared after the window and therefore destroyed before it, so the item leaves its
        // parent while the content item still exists.
        VideoPreviewItem item;
        item.setPosition(QPointF(3, 5));
        item.setSize(QSizeF(80, 48)); // the 64x48 frame with 8 px bars each side
        QImage frame(64, 48, QImage::Format_RGB32);
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                frame.setPixel(x, y, qRgb((x * 53 + y * 7) & 255, (y * 29) & 255, (x * y) & 255));
            }
        }
        item.pushFrame(frame);
        item.setFlipH(true);
        item.setParentItem(window.contentItem());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Grabbing renders the window synchronously. In RGB32 each pixel reads back with alpha
        // 255, which lets it be compared directly with qRgb values. The loop below uses item
        // coordinates as pixels, so it counts on a device pixel ratio of 1.
        const QImage grab = window.grabWindow().convertToFormat(QImage::Format_RGB32);
        const QImage shown = frame.mirrored(true, false);
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 80; ++x) {
                // The bars are (80 - 64) / 2 = 8 wide, so columns 8 to 71 show the mirrored frame
                // and the rest the background. The offsets 3 and 5 in the grab are the item's
                // position in the window.
                const QRgb expected = (x < 8 || x >= 72) ? BG : shown.pixel(x - 8, y);
                if (grab.pixel(3 + x, 5 + y) != expected) {
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2: %3 instead of %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(grab.pixel(3 + x, 5 + y), 8, 16)
                                         .arg(expected, 8, 16)));
                }
            }
        }
    }

    // Every push, clear or flip change requests exactly one repaint from the
    // scene graph; writing a flag with its current value requests none.
    // Grabbing the window renders synchronously, and a painted item repaints
    // only when an update was requested.
    void repaintsThroughTheSceneGraph() {
        QQuickWindow window;
        window.resize(64, 48);
        CountingItem item;
        item.pushFrame(quadrants(32, 24)); // stored before there is a window
        item.setSize(QSizeF(64, 48));
        item.setParentItem(window.contentItem());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QImage grab = window.grabWindow();
        // Showing and grabbing may each render, so only a minimum is certain here. Exact counts
        // start once pending work has been settled.
        QVERIFY(item.paints >= 1);
        QVERIFY(near(grab.pixel(8, 8), RED));
        // Returns how many paints an action causes. It also leaves the window's new picture in
        // grab, which the pixel checks after each call read.
        const auto paintsAfter = [&](auto&& action) {
            window.grabWindow(); // settle anything pending
            const int before = item.paints;
            action();
            grab = window.grabWindow();
            return item.paints - before;
        };
        // The baseline: a grab without a request adds no paint. Without this, the counts below
        // would say nothing about the actions.
        QCOMPARE(paintsAfter([] {}), 0);
        QCOMPARE(paintsAfter([&] { item.setFlipH(false); }), 0);
        QCOMPARE(paintsAfter([&] { item.setFlipV(false); }), 0);
        QCOMPARE(paintsAfter([&] { item.setFlipH(true); }), 1);
        QVERIFY(near(grab.pixel(8, 8), GREEN));
        QCOMPARE(paintsAfter([&] { item.setFlipH(true); }), 0);
        QCOMPARE(paintsAfter([&] { item.setFlipV(true); }), 1);
        QVERIFY(near(grab.pixel(8, 8), YELLOW));
        QCOMPARE(paintsAfter([&] { item.clearFrame(); }), 1);
        QCOMPARE(grab.pixel(8, 8), BG);
        // Clearing an item that is already empty still requests a repaint. Unlike the flip
        // setters, clearFrame() and pushFrame() do not skip a call that changes nothing.
        QCOMPARE(paintsAfter([&] { item.clearFrame(); }), 1);
        QCOMPARE(paintsAfter([&] { item.pushFrame(QImage()); }), 1);
        const QImage f = quadrants(32, 24);
        // Two pushes before the next render are merged into a single paint, because an update
        // request only marks the item until the scene graph renders.
        QCOMPARE(paintsAfter([&] {
                     item.pushFrame(f);
                     item.pushFrame(f);
                 }),
                 1);
        // Yellow shows that both flips, set earlier, survived the clear and the null push: they
        // belong to the item and not to the frame.
        QVERIFY(near(grab.pixel(8, 8), YELLOW));
    }
};

// The moc output is included after this line because the class with Q_OBJECT is defined in this
// source file and not in a header.
SW_TEST_MAIN(TestPreviewItem)
#include "test_preview_item.moc"
