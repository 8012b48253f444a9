// The widget video preview's presentation: letterboxing, display-crop
// clipping, the content rectangle, status lines, and the overlay and add-on
// child widgets. Pixels are read from QWidget::grab, away from antialiased
// edges or with a tolerance.

#include "feed_widget_fixture.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace spotwarden;
using spotwarden::core::JsonValue;
using spotwarden::testing::settle;
using spotwarden::testing::solid_frame;
using spotwarden::testing::TestFrameSource;
using spotwarden::testing::tick;
using video::VideoFeedPreviewWidget;

// Renders the preview into an image and probes single pixels to check where frame, background,
// border and text land. Most tests build a preview of a known size, put a plain red frame on it by
// push or by poll, grab it and compare pixels and content_rect() with hand-worked rectangles. The
// grab has to come before content_rect() is read, since painting settles where a frame lies.
// Overlay tests record the rectangles handed to a child widget, and the status tests compare the
// text lines chosen for a configuration. The metatype declaration lets a Crop be used as a table
// column.
Q_DECLARE_METATYPE(VideoFeedPreviewWidget::Crop)

namespace {

// Background pixels are compared for an exact match, so this has to be the very colour the preview
// fills with.
const QRgb BG = qRgb(0x09, 0x0d, 0x14);
const QRgb BORDER = qRgb(0x24, 0x32, 0x46);
// Far from the background in every channel, so scaling cannot make one pass for the other.
const QRgb RED = qRgb(220, 30, 30);

QImage grab(QWidget& w) {
    // grab() paints the widget even when it is hidden, so most tests need no window. RGB32 pixels
    // read back fully opaque, which makes them directly comparable with qRgb() values.
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Allows a small difference per channel, because smooth scaling may shift a plain colour slightly.
bool near(QRgb a, QRgb b, int tol = 4) {
    return std::abs(qRed(a) - qRed(b)) <= tol && std::abs(qGreen(a) - qGreen(b)) <= tol &&
           std::abs(qBlue(a) - qBlue(b)) <= tol;
}

/// True when some pixel of `area` is clearly lighter than the background,
/// i.e. status text was drawn there.
bool has_text(const QImage& img, const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // The threshold sits between the known colours: the background has a gray value of 12
            // and the border 48, so neither counts as text. The red test frame has 95 and would
            // count, so the area searched must not touch a picture.
            if (qGray(img.pixel(x, y)) > 80) {
                return true;
            }
        }
    }
    return false;
}

/// An overlay that wants to know where the picture is.
class RectOverlay : public QWidget {
    Q_OBJECT
public:
    // Keeps the calls in order, so tests can check how often the rectangle was handed over as well
    // as its last value.
    QList<QRect> rects;
public Q_SLOTS:
    void set_content_rect(const QRect& r) { rects << r; }
};

/// An overlay offering the operation as an invokable rather than a slot.
class InvokableOverlay : public QWidget {
    Q_OBJECT
public:
    // Taking the rectangle by value here and by const reference in RectOverlay gives the same
    // normalized signature in Qt's meta-object system, so a call by name reaches both.
    Q_INVOKABLE void set_content_rect(QRect r) { rects << r; }
    QList<QRect> rects;
};

// A child whose size hint is chosen by the test. An invalid hint of (-1, -1) or a zero side makes
// the preview fall back to the widget's current size.
class HintWidget : public QWidget {
public:
    explicit HintWidget(QSize hint) : _hint(hint) {}
    QSize sizeHint() const override { return _hint; }

private:
    QSize _hint;
};

/// A preview of exactly `size` (the minimum height is lifted for small
/// geometries). A shown preview gets its resize events at once.
std::unique_ptr<VideoFeedPreviewWidget> preview(QSize size, bool shown = false) {
    auto w = std::make_unique<VideoFeedPreviewWidget>();
    // Must come before resize(), which would otherwise raise the height to the default minimum of
    // 220.
    w->setMinimumHeight(0);
    w->resize(size);
    // Qt holds back resize events for a hidden widget. Tests that expect an overlay or add-on to
    // follow a resize at once therefore ask for a shown preview.
    if (shown) {
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get())) {
            qWarning("preview not exposed");
        }
        settle();
    }
    return w;
}

/// Puts `frame` on screen: pushed in remote mode, or polled from `src`.
void show_frame(VideoFeedPreviewWidget& w, TestFrameSource& src, bool remote, const QImage& frame) {
    // The two branches also leave the preview in different modes: a pushed frame needs remote mode
    // on first or it is dropped, while a polled one needs an attached source and a tick after
    // publishing.
    if (remote) {
        w.set_remote_mode(true);
        w.push_remote_frame(frame);
    } else {
        w.attach_receiver(&src);
        src.publish(frame);
        tick(w);
    }
}

} // namespace

class TestFeedWidgetPaint : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newWidgetShowsOneStatusLine() {
        VideoFeedPreviewWidget w;
        w.resize(400, 300);
        const QImage img = grab(w);
        // The middle and two corners inside the border show plain background, so the single line
        // of text is all that is drawn there.
        QCOMPARE(img.pixel(200, 150), BG);
        QCOMPARE(img.pixel(3, 3), BG);
        QCOMPARE(img.pixel(396, 296), BG);
        // "No video feed configured." with its baseline at (15, 25).
        QVERIFY(has_text(img, QRect(15, 12, 200, 13)));
        QVERIFY(!has_text(img, QRect(3, 31, 394, 266))); // below the descenders
        // The strip from column 3 to 13 lies between the border and the start of the text at 15,
        // so it must stay empty.
        QVERIFY(!has_text(img, QRect(3, 3, 11, 294)));
        // Border on the frame rectangle, blended over two pixels.
        const QRgb edge = img.pixel(1, 150);
        QVERIFY(edge != BG);
        // Antialiasing mixes the border with the background, so the blue value lies somewhere
        // between the two colours. The test accepts that range, with 2 to spare for rounding, and
        // not one exact value.
        QVERIFY(qBlue(edge) > qBlue(BG) && qBlue(edge) <= qBlue(BORDER) + 2);
        QVERIFY(near(img.pixel(2, 150), BG, 2));
    }

    void linesAre22PixelsApart() {
        VideoFeedPreviewWidget w;
        w.resize(400, 300);
        // A disabled stream with a URL gives two lines, "RTSP configured." and the hint to
        // connect. Their baselines are at 25 and 25 + 22 = 47, which is why the second area starts
        // 22 rows below the first.
        w.set_config({{"protocol", "rtsp"}, {"rtsp", {{"url", "rtsp://cam"}, {"enabled", false}}}});
        const QImage img = grab(w);
        QVERIFY(has_text(img, QRect(15, 12, 200, 13)));
        QVERIFY(has_text(img, QRect(15, 34, 200, 13)));
        // From row 50 down nothing may be drawn, which rules out a third line.
        QVERIFY(!has_text(img, QRect(3, 50, 394, 247)));
    }

    // Where the frame lands and what content_rect reports, for pushed
    // (painter-scaled) and polled (cached, smooth-scaled) frames.
    void frameGeometry_data() {
        QTest::addColumn<QSize>("widget");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QRect>("painted");
        QTest::addColumn<QRect>("reported");
        // Content rectangle (2, 2, 200, 100); scale 0.5.
        QTest::newRow("pushed wide frame") << QSize(204, 104) << QSize(400, 100) << true
                                           << QRect(2, 27, 200, 50) << QRect(2, 27, 200, 50);
        // The scale is 1 because the height already fits, so the spare 150 columns are split and
        // the left edge is 2 + 75 = 77.
        QTest::newRow("pushed tall frame") << QSize(204, 104) << QSize(50, 100) << true
                                           << QRect(77, 2, 50, 100) << QRect(77, 2, 50, 100);
        // Even sizes: reported one pixel left of and above the painted frame.
        QTest::newRow("polled, even widths") << QSize(104, 54) << QSize(50, 50) << false
                                             << QRect(27, 2, 50, 50) << QRect(26, 1, 50, 50);
        // Odd content sizes: both agree.
        QTest::newRow("polled, odd widths") << QSize(105, 55) << QSize(100, 100) << false
                                            << QRect(27, 2, 51, 51) << QRect(27, 2, 51, 51);
        // The scale is 2.5. Across, the even width shifts the reported edge from 2 to 1. Downwards
        // the centre row is 151, and 151 - 112 = 39 agrees with the painted top.
        QTest::newRow("polled wide frame") << QSize(404, 304) << QSize(160, 90) << false
                                           << QRect(2, 39, 400, 225) << QRect(1, 39, 400, 225);
    }
    void frameGeometry() {
        QFETCH(QSize, widget);
        QFETCH(QSize, frame);
        QFETCH(bool, remote);
        QFETCH(QRect, painted);
        QFETCH(QRect, reported);
        auto w = preview(widget);
        TestFrameSource src;
        show_frame(*w, src, remote, solid_frame(frame.width(), frame.height(), RED));
        const QImage img = grab(*w);
        // Read after the grab, because a pushed frame's rectangle is kept from its last paint and
        // would not be known before.
        QCOMPARE(w->content_rect(), reported);
        // Inside the painted rectangle (one pixel in from its edges) the
        // frame; one pixel outside it, inside the content, the background.
        const QRect inner = painted.adjusted(1, 1, -1, -1);
        for (const QPoint& p : {inner.topLeft(), inner.bottomRight(), inner.center()}) {
            QVERIFY2(near(img.pixel(p), RED),
                     qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
        }
        const QRect content(2, 2, widget.width() - 4, widget.height() - 4);
        // QRect::bottomRight() is the last pixel inside, so adding 1 gives the first one outside.
        // Probes that leave the content are skipped below: a frame that fills the full height has
        // the border area above it, not plain background.
        for (const QPoint& p :
             {painted.topLeft() - QPoint(1, 0), painted.topLeft() - QPoint(0, 1),
              painted.bottomRight() + QPoint(1, 0), painted.bottomRight() + QPoint(0, 1)}) {
            if (content.contains(p)) {
                QVERIFY2(img.pixel(p) == BG,
                         qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
            }
        }
    }

    // The display crop is a fraction of the content rectangle, for both
    // kinds of frame. Content is (2, 2, 200, 100); `shown` and `hidden` are
    // probe points.
    void displayCrop_data() {
        QTest::addColumn<VideoFeedPreviewWidget::Crop>("crop");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QList<QPoint>>("shown");
        QTest::addColumn<QList<QPoint>>("hidden");
        using C = VideoFeedPreviewWidget::Crop;
        using P = QList<QPoint>;
        // Both kinds of frame go through the same rows, since they are scaled differently but must
        // be clipped alike.
        for (const bool remote : {true, false}) {
            // Becomes part of the row name, which keeps the names of the two passes apart in the
            // results.
            const char* kind = remote ? "pushed" : "polled";
            // The content is 200 wide, so 0.1 removes 20 columns. They are 2 to 21, and column 22
            // is the first one shown.
            QTest::addRow("%s left 0.1", kind) << C{0.1, 0, 0, 0} << QSize(200, 100) << remote
                                               << P{{22, 50}, {200, 50}} << P{{21, 50}, {10, 50}};
            // The left cut ends at 2 + 120 = 122 and the right cut would reach past it. The clip
            // does not become empty or turn inside out; one column, 122, stays visible.
            QTest::addRow("%s left 0.6 right 0.6: one column", kind)
                << C{0.6, 0, 0.6, 0} << QSize(200, 100) << remote << P{{122, 50}}
                << P{{121, 50}, {123, 50}, {50, 50}};
            // A quarter of 100 rows goes at each end, which leaves rows 27 to 76.
            QTest::addRow("%s top and bottom", kind)
                << C{0, 0.25, 0, 0.25} << QSize(200, 100) << remote << P{{100, 27}, {100, 76}}
                << P{{100, 26}, {100, 77}};
            // The square frame covers columns 52 to 151 with bars of 50 on both sides. The crop
            // takes 20 columns from each side of the content, not of the frame, so it stays within
            // the bars. The hidden points are bar pixels, dark with or without a crop.
            QTest::addRow("%s crop inside a bar cuts nothing", kind)
                << C{0.1, 0, 0.1, 0} << QSize(100, 100) << remote << P{{53, 50}, {150, 50}}
                << P{{40, 50}, {170, 50}};
            // A negative fraction with nothing positive beside it clips nothing. The list of
            // hidden points is empty, so this row checks visible pixels alone.
            QTest::addRow("%s negative fractions alone", kind)
                << C{-0.5, 0, 0, 0} << QSize(200, 100) << remote << P{{3, 50}, {200, 50}} << P{};
        }
    }
    void displayCrop() {
        QFETCH(VideoFeedPreviewWidget::Crop, crop);
        QFETCH(QSize, frame);
        QFETCH(bool, remote);
        QFETCH(QList<QPoint>, shown);
        QFETCH(QList<QPoint>, hidden);
        auto w = preview(QSize(204, 104));
        // Set before a frame exists; the crop is used at paint time and holds for frames that come
        // later.
        w->set_display_crop(crop[0], crop[1], crop[2], crop[3]);
        TestFrameSource src;
        show_frame(*w, src, remote, solid_frame(frame.width(), frame.height(), RED));
        const QImage img = grab(*w);
        for (const QPoint& p : shown) {
            QVERIFY2(near(img.pixel(p), RED),
                     qPrintable(QStringLiteral("shown %1,%2").arg(p.x()).arg(p.y())));
        }
        for (const QPoint& p : hidden) {
            QVERIFY2(img.pixel(p) == BG,
                     qPrintable(QStringLiteral("hidden %1,%2").arg(p.x()).arg(p.y())));
        }
    }

    void scaledFrameFollowsResize() {
        auto w = preview(QSize(104, 54));
        TestFrameSource src;
        w->attach_receiver(&src);
        src.publish(solid_frame(100, 100, RED));
        tick(*w);
        grab(*w);
        QCOMPARE(w->content_rect().size(), QSize(50, 50));
        // No new frame is published and no tick follows, so the larger picture must come from
        // scaling the held frame again. The content grows from 100 by 50 to 200 by 100, and the
        // square from 50 to 100.
        w->resize(204, 104);
        grab(*w);
        QCOMPARE(w->content_rect().size(), QSize(100, 100));
    }

    void remoteRectOutlivesTheFrame() {
        auto w = preview(QSize(204, 104));
        w->set_remote_mode(true);
        w->push_remote_frame(solid_frame(400, 100, RED));
        grab(*w);
        // Clears the picture while staying in remote mode; the grab then shows the waiting text on
        // plain background.
        w->push_remote_frame(QImage());
        const QImage img = grab(*w);
        QCOMPARE(img.pixel(100, 50), BG);
        QVERIFY(has_text(img, QRect(15, 12, 180, 13))); // "Waiting for ..."
        // The rectangle of the last pushed frame is still reported although nothing is shown
        // there. Code that places things by content_rect() cannot take it as a sign that a frame
        // is present.
        QCOMPARE(w->content_rect(), QRect(2, 27, 200, 50));
        w->set_remote_mode(false);
        // Outside remote mode, with no polled frame, the full content area is reported. The
        // remembered rectangle is not lost: switching back brings it up again.
        QCOMPARE(w->content_rect(), QRect(2, 2, 200, 100));
        w->set_remote_mode(true);
        QCOMPARE(w->content_rect(), QRect(2, 27, 200, 50));
    }

    void tinyWidgets() {
        auto w = preview(QSize(4, 300));
        // Taking 2 pixels off each side of a width of 4 leaves nothing, so the whole widget is
        // reported instead of an empty rectangle.
        QCOMPARE(w->content_rect(), QRect(0, 0, 4, 300));
        w->set_remote_mode(true);
        w->push_remote_frame(solid_frame(10, 10, RED));
        grab(*w); // content falls back to the 2-pixel frame rectangle
        // Too small even for the border inset. There is no pixel to compare, so the test is that
        // painting a scaled frame into such a size completes.
        auto flat = preview(QSize(2, 2));
        flat->set_remote_mode(true);
        flat->push_remote_frame(solid_frame(10, 10, RED));
        grab(*flat);
        // The same for the polled path, which scales the frame into a cached picture first. Here 3
        // - 4 gives a negative content size, and the whole widget is reported although a frame is
        // held.
        auto polled = preview(QSize(3, 3));
        TestFrameSource src;
        polled->attach_receiver(&src);
        src.publish(solid_frame(10, 10, RED));
        tick(*polled);
        grab(*polled);
        QCOMPARE(polled->content_rect(), QRect(0, 0, 3, 3));
    }

    void suspendedPaintsNothing() {
        auto w = preview(QSize(204, 104), true);
        // The preview becomes the parent and Qt deletes children with their parent, which is why
        // the overlays in these tests are plain new without a delete.
        auto* overlay = new RectOverlay;
        w->set_overlay(overlay);
        w->set_paint_suspended(true);
        settle();
        // Forgets the rectangles pushed by paints before this point, so that the grab below is the
        // only one observed.
        overlay->rects.clear();
        const QImage img = grab(*w);
        // The preview does not even fill its background while suspended, so what is grabbed here
        // is whatever Qt puts behind the widget.
        QVERIFY(img.pixel(100, 50) != BG);
        QVERIFY(overlay->rects.isEmpty());
        w->set_paint_suspended(false);
        QCOMPARE(grab(*w).pixel(100, 50), BG);
        // Each paint pushes the rectangle once. Adding a settle() between resuming and this check
        // could let the pending repaint push a second one.
        QCOMPARE(overlay->rects.size(), 1);
    }

    void overlayIsToldTheContentRect() {
        auto w = preview(QSize(204, 104), true);
        auto* overlay = new RectOverlay;
        w->set_overlay(overlay);
        QCOMPARE(overlay->parentWidget(), w.get());
        // Attaching sizes the overlay to the whole preview, not to the picture; the overlay learns
        // about the picture through the rectangle it is told.
        QCOMPARE(overlay->geometry(), QRect(0, 0, 204, 104));
        QVERIFY(!overlay->isVisible());    // showing it is its owner's business
        QVERIFY(overlay->rects.isEmpty()); // attaching does not push

        grab(*w);
        QCOMPARE(overlay->rects, (QList<QRect>{QRect(2, 2, 200, 100)}));
        w->set_remote_mode(true);
        w->push_remote_frame(solid_frame(400, 100, RED));
        grab(*w);
        QCOMPARE(overlay->rects.last(), QRect(2, 27, 200, 50));
        w->resize(304, 104);
        QCOMPARE(overlay->geometry(), QRect(0, 0, 304, 104));
        // Two grabs and one resize make three calls. The preview is shown, so resize() delivers
        // its event before returning and no grab is needed for the third.
        QCOMPARE(overlay->rects.size(), 3); // pushed on resize too

        // A replaced overlay is left alone.
        auto* second = new InvokableOverlay;
        // Replacing stops both the calls and the tie to the preview's updates, but neither deletes
        // the old overlay nor takes it out of the preview; its owner has to do that.
        w->set_overlay(second);
        grab(*w);
        QCOMPARE(overlay->rects.size(), 3);
        QCOMPARE(second->rects.size(), 1);
        QCOMPARE(overlay->parentWidget(), w.get());
    }

    void overlayWithoutTheOperation() {
        auto w = preview(QSize(204, 104), true);
        auto* plain = new QWidget;
        w->set_overlay(plain);
        // The operation is optional. A plain widget without it is still resized with the preview,
        // and the call for the rectangle is simply left out.
        QCOMPARE(plain->geometry(), QRect(0, 0, 204, 104));
        QCOMPARE(grab(*w).pixel(100, 50), BG);
        w->resize(300, 150);
        QCOMPARE(plain->geometry(), QRect(0, 0, 300, 150));
        delete plain; // a destroyed overlay is forgotten, not touched
        w->resize(310, 150);
        grab(*w);
    }

    void addonLayout_data() {
        QTest::addColumn<QSize>("widget");
        QTest::addColumn<QSize>("hint");
        QTest::addColumn<QSize>("current");
        QTest::addColumn<QRect>("geometry");
        // The add-on sits 12 pixels from the right and bottom edges and is at least 120 by 90. So
        // x is 640 - 120 - 12 = 508 and y is 480 - 90 - 12 = 378.
        QTest::newRow("small hint grows to minimum")
            << QSize(640, 480) << QSize(100, 50) << QSize(10, 10) << QRect(508, 378, 120, 90);
        // 100 - 120 - 12 = -32 would start outside the preview, so x is held at the margin of 12
        // and the add-on runs over the right edge instead.
        QTest::newRow("narrow widget keeps the left margin")
            << QSize(100, 480) << QSize(100, 50) << QSize(10, 10) << QRect(12, 378, 120, 90);
        QTest::newRow("low widget keeps the top margin")
            << QSize(640, 60) << QSize(100, 50) << QSize(10, 10) << QRect(508, 12, 120, 90);
        QTest::newRow("large hint")
            << QSize(640, 480) << QSize(200, 150) << QSize(10, 10) << QRect(428, 318, 200, 150);
        // The hint is invalid on both sides, so the current 300 by 100 is used, giving x = 640 -
        // 300 - 12 = 328 and y = 480 - 100 - 12 = 368.
        QTest::newRow("no hint: current size")
            << QSize(640, 480) << QSize(-1, -1) << QSize(300, 100) << QRect(328, 368, 300, 100);
        // Width and height fall back separately: the width comes from the current 130, the height
        // from the hinted 95.
        QTest::newRow("zero hint width: current width")
            << QSize(640, 480) << QSize(0, 95) << QSize(130, 10) << QRect(498, 373, 130, 95);
    }
    void addonLayout() {
        QFETCH(QSize, widget);
        QFETCH(QSize, hint);
        QFETCH(QSize, current);
        QFETCH(QRect, geometry);
        auto w = preview(widget);
        auto* addon = new HintWidget(hint);
        // Must happen before the add-on is handed over, because its current size is the fallback
        // and attaching sets a new geometry.
        addon->resize(current);
        w->set_addon_widget(addon);
        QCOMPARE(addon->parentWidget(), w.get());
        // The preview itself is not shown, so isVisible() would be false. isVisibleTo() asks
        // whether the add-on would appear once its parent does.
        QVERIFY(addon->isVisibleTo(w.get()));
        QCOMPARE(addon->geometry(), geometry);
    }

    void addonFollowsResizeAndStaysAboveOverlay() {
        auto w = preview(QSize(640, 480), true);
        auto* addon = new HintWidget(QSize(100, 50));
        w->set_addon_widget(addon);
        auto* overlay = new RectOverlay;
        w->set_overlay(overlay); // laid out after the add-on: still below it
        const auto order = [&] {
            // Qt stacks sibling widgets in the order of children(), with later ones on top. The
            // add-on must stay above the overlay, which covers the whole preview and would
            // otherwise hide it.
            return w->children().indexOf(addon) > w->children().indexOf(overlay);
        };
        QVERIFY(order());
        w->resize(800, 600);
        // The larger preview moves the add-on to 800 - 120 - 12 = 668 and 600 - 90 - 12 = 498 and
        // leaves its size as it was.
        QCOMPARE(addon->geometry(), QRect(668, 498, 120, 90));
        QCOMPARE(overlay->geometry(), QRect(0, 0, 800, 600));
        // Checked again because a resize lays out both children and could change their stacking.
        QVERIFY(order());
    }

    // Status lines: remote mode, configuration and source status.
    void statusLines_data() {
        // The rows fix which text wins. Remote mode comes first, then an empty configuration, then
        // settings that are missing or switched off; after those a source status replaces the
        // details of the protocol, which are shown when the status is empty.
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("remoteStatus");
        QTest::addColumn<QString>("cfg");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("lines");
        const QString ndi =
            "{\"protocol\":\"ndi\",\"ndi\":{\"source_name\":\"Cam A\",\"stream_name\":\"main\"}}";
        const QString off = "Flip H: off | Flip V: off";
        const QString notYet = "Not implemented yet.";
        const QStringList rtspIdle{"RTSP configured.", "Click Connect to start preview."};
        const QStringList srtIdle{"SRT configured.", "Click Connect to start preview."};
        auto row = [](const char* name, bool remote, QString remoteStatus, QString cfg,
                      QString status, QStringList lines) {
            QTest::newRow(name) << remote << remoteStatus << cfg << status << lines;
        };
        row("remote, waiting", true, "", ndi, "", {"Waiting for remote video stream..."});
        row("remote status wins", true, "Reconnecting", ndi, "Live", {"Reconnecting"});
        // Remote mode hides even the message about a missing configuration.
        row("remote, empty configuration", true, "", "{}", "",
            {"Waiting for remote video stream..."});
        row("empty configuration", false, "", "{}", "Connecting...", {"No video feed configured."});
        row("ndi", false, "", ndi, "",
            {"NDI Source: Cam A", "Stream: main | Bandwidth: high", off});
        row("ndi status", false, "", ndi, "Live", {"Live"});
        // Source name and bandwidth are trimmed and the bandwidth is lower-cased. The text "no" is
        // not empty and so counts as true, which turns the vertical flip on.
        row("ndi flips and bandwidth", false, "",
            "{\"protocol\":\"ndi\",\"flip_horizontal\":true,\"flip_vertical\":\"no\", "
            "\"ndi\":{\"source_name\":\" Cam A \",\"stream_name\":\"main\",\"bandwidth\":\" LOW "
            "\"}}",
            "", {"NDI Source: Cam A", "Stream: main | Bandwidth: low", "Flip H: on | Flip V: on"});
        row("ndi empty bandwidth", false, "",
            "{\"protocol\":\"ndi\",\"ndi\":{\"source_name\":\"A\",\"stream_name\":\"B\","
            "\"bandwidth\":\"\"}}",
            "", {"NDI Source: A", "Stream: B | Bandwidth: high", off});
        // A status of "Live" does not replace the request to choose a source, because the settings
        // are incomplete.
        row("ndi empty stream", false, "",
            "{\"protocol\":\"ndi\",\"ndi\":{\"source_name\":\"Cam A\",\"stream_name\":\"\"}}",
            "Live", {"Select NDI source and stream."});
        row("ndi blank source", false, "",
            "{\"protocol\":\"ndi\",\"ndi\":{\"source_name\":\"  \",\"stream_name\":\"x\"}}", "",
            {"Select NDI source and stream."});
        row("ndi settings not an object", false, "", "{\"protocol\":\"ndi\",\"ndi\":\"Cam A\"}", "",
            {"Select NDI source and stream."});
        // The protocol name is matched in lower case, and numbers given as names are shown as
        // text.
        row("ndi in capitals", false, "",
            "{\"protocol\":\"NDI\",\"ndi\":{\"source_name\":1,\"stream_name\":2}}", "",
            {"NDI Source: 1", "Stream: 2 | Bandwidth: high", off});
        row("rtsp without url", false, "", "{\"protocol\":\"rtsp\"}", "", {"Enter RTSP URL."});
        row("rtsp enabled by default", false, "",
            "{\"protocol\":\"rtsp\",\"rtsp\":{\"url\":\"rtsp://c/1\"}}", "",
            {"RTSP: rtsp://c/1", off});
        // A disabled stream shows the idle hint even when a status is present; a missing "enabled"
        // counts as true, as the row above shows.
        row("rtsp disabled", false, "",
            "{\"protocol\":\"rtsp\",\"rtsp\":{\"url\":\"rtsp://c/1\",\"enabled\":false}}", "Live",
            rtspIdle);
        row("rtsp status", false, "",
            "{\"protocol\":\"rtsp\",\"rtsp\":{\"url\":\"rtsp://c/1\",\"enabled\":true}}",
            "Connecting...", {"Connecting..."});
        row("srt defaults", false, "", "{\"protocol\":\"srt\"}", "", {"SRT (caller): :9000", off});
        row("srt listener", false, "",
            "{\"protocol\":\"srt\",\"srt\":{\"mode\":\"listener\",\"host\":\"h\",\"port\":7001}}",
            "", {"SRT (listener): 0.0.0.0:7001", off});
        // The mode is compared as written, so "Listener" is treated like a caller and keeps its
        // host. A port given as text is accepted.
        row("srt Listener is not a listener", false, "",
            "{\"protocol\":\"srt\",\"srt\":{\"mode\":\"Listener\",\"host\":\"h\",\"port\":\"7001\"}"
            "}",
            "", {"SRT (Listener): h:7001", off});
        // Zero counts as not set and gives the default 9000, as an empty text does in the next
        // row.
        row("srt port 0", false, "", "{\"protocol\":\"srt\",\"srt\":{\"host\":\"h\",\"port\":0}}",
            "", {"SRT (caller): h:9000", off});
        row("srt empty port", false, "", "{\"protocol\":\"srt\",\"srt\":{\"port\":\"\"}}", "",
            {"SRT (caller): :9000", off});
        row("srt disabled", false, "", "{\"protocol\":\"srt\",\"srt\":{\"enabled\":0}}", "Err",
            srtIdle);
        row("srt status", false, "", "{\"protocol\":\"srt\",\"srt\":{\"host\":\"h\"}}", "Err",
            {"Err"});
        // A device id without a name is enough; a general label then stands in for the name.
        row("camera by device id", false, "",
            "{\"protocol\":\"camera\",\"camera\":{\"device_id\":\"v0\",\"name\":\"\"}}", "",
            {"Device: Local video input", off});
        row("camera by name", false, "",
            "{\"protocol\":\"camera\",\"camera\":{\"name\":\"USB Cam\"}}", "",
            {"Device: USB Cam", off});
        row("camera nothing chosen", false, "", "{\"protocol\":\"camera\"}", "Live",
            {"Select local video device."});
        // Zero and false both count as nothing chosen, so a numeric id of 0 does not select a
        // device, while 3 in the next row does.
        row("camera false device id", false, "",
            "{\"protocol\":\"camera\",\"camera\":{\"device_id\":0,\"name\":false}}", "",
            {"Select local video device."});
        row("camera status", false, "", "{\"protocol\":\"camera\",\"camera\":{\"device_id\":3}}",
            "Busy", {"Busy"});
        // The name is not trimmed, so " rtsp" is an unknown protocol; the two blanks in the
        // expected line are the label's and the name's own.
        row("protocol with a blank", false, "", "{\"protocol\":\" rtsp\"}", "",
            {"Protocol:  rtsp", notYet});
        // An object with other keys but no protocol is not the empty configuration, so it gets a
        // different text.
        row("no protocol", false, "", "{\"flip_horizontal\":true}", "", {"Protocol: none", notYet});
        row("unknown protocol", false, "", "{\"protocol\":\"HLS\"}", "Live",
            {"Protocol: hls", notYet});
    }
    void statusLines() {
        QFETCH(bool, remote);
        QFETCH(QString, remoteStatus);
        QFETCH(QString, cfg);
        QFETCH(QString, status);
        QFETCH(QStringList, lines);
        VideoFeedPreviewWidget w;
        w.set_config(JsonValue::parse(cfg.toStdString()));
        TestFrameSource src;
        w.attach_receiver(&src); // status "Connecting..."
        // Attaching has already set "Connecting...", so rows that expect this text need no step
        // here.
        if (status != QLatin1String("Connecting...")) {
            // Going through "-" first makes the wanted status a change for the source even when it
            // is an empty text.
            src.set_status("-");
            src.set_status(status);
            // The status changes are queued and reach the widget once events are processed.
            settle();
        }
        // Checks the setup before the result, so a status that did not arrive is not mistaken for
        // wrong lines.
        QCOMPARE(w.status(), status);
        w.set_remote_mode(remote, remoteStatus);
        QCOMPARE(w.status_lines(), lines);
        grab(w); // and painting them goes through
    }
};

// The moc output included below covers both overlay classes as well as the test class, since all
// of them are declared in this .cpp. It has to come after their definitions.
SW_TEST_MAIN(TestFeedWidgetPaint)
#include "test_feed_widget_paint.moc"
