// The widget video preview's frame pipeline: attaching sources, the poll
// timer, remote mode, mirroring and source crop, configuration and lifecycle.

#include "feed_widget_fixture.h"

#include "core/logger.h"
#include "support/log_capture.h"
#include "support/test_main.h"

#include <QCloseEvent>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace spotwarden;
using spotwarden::core::JsonValue;
using spotwarden::testing::coded_frame;
using spotwarden::testing::CountingFeed;
using spotwarden::testing::repaints;
using spotwarden::testing::settle;
using spotwarden::testing::TestFrameSource;
using spotwarden::testing::tick;
using video::VideoFeedPreviewWidget;

// Drives a preview widget through its public calls and checks which frame it holds, when its poll
// timer runs and how many repaints each call causes. Frames take one of two paths: a source
// publishes a numbered frame that a tick picks up, or remote mode accepts a pushed one. On both,
// mirroring comes first and the source crop second, and the result is read back with
// display_frame_copy(). Source status text arrives through the event loop, so it shows after
// settle() and not straight after being set. The metatype declaration lets a Crop travel through
// the data table of the crop test.
Q_DECLARE_METATYPE(VideoFeedPreviewWidget::Crop)

namespace {

// Reads the frame's tag from the blue channel of the top-left pixel. coded_frame(8, 8, 2) gives 2
// here, while red carries the column, so a test can tell which frame is held and which pixel moved
// to the corner.
int tag_of(const QImage& img) {
    return qBlue(img.pixel(0, 0));
}

} // namespace

class TestFeedWidget : public QObject {
    Q_OBJECT

    std::unique_ptr<CountingFeed> shown_widget() {
        // Repaint counts need a widget that is really on screen, because a hidden one gets no
        // paint events. Tests that look at frames or status alone build a plain
        // VideoFeedPreviewWidget instead.
        auto w = std::make_unique<CountingFeed>();
        w->resize(320, 240);
        w->show();
        // A timeout here gives a warning and the test goes on, so on a platform that exposes no
        // windows the repaint counts are the first checks to fail.
        if (!QTest::qWaitForWindowExposed(w.get())) {
            qWarning("widget not exposed");
        }
        // Lets the paint caused by showing happen now, so that it is not counted in the first
        // repaints() call of a test.
        settle();
        return w;
    }

private Q_SLOTS:
    // The Debug level lets the INFO record through that protocolChangeIsLogged looks for.
    void initTestCase() { logging::get_logger().set_level(logging::Level::Debug); }
    // Qt Test calls this after each test function and after each data row, so a sink added by one
    // test does not receive the records of the next.
    void cleanup() { logging::clear_sinks(); }

    void newWidget() {
        VideoFeedPreviewWidget w;
        QCOMPARE(w.receiver(), nullptr);
        QVERIFY(!w.is_polling());
        // 33 ms is roughly 30 polls a second.
        QCOMPARE(testing::poll_timer(w)->interval(), 33);
        QCOMPARE(w.minimumHeight(), 220);
        QCOMPARE(w.status(), QStringLiteral("No video feed configured."));
        // An unset configuration is an empty object and not null, so a caller can look up keys in
        // it without checking first.
        QVERIFY(w.config().is_object() && w.config().empty());
        QVERIFY(w.display_frame_copy().isNull());
        // Zero stands for "no frame taken yet"; the first published frame gets number 1.
        QCOMPARE(w.last_seq(), qint64(0));
        QCOMPARE(w.rotation(), 0.0);
    }

    // The poll timer runs only while a source is attached and the widget is
    // neither hidden nor suspended; settings leave it alone.
    void pollTimerStates() {
        // The steps share one widget and one source, and each starts from the state the one before
        // left behind. Moving or removing a step can therefore change what later ones expect.
        auto w = shown_widget();
        TestFrameSource src;
        struct Step {
            const char* what;
            std::function<void()> action;
            bool polling;
        };
        // A show event starts the timer whenever a source is attached, even during suspension,
        // which is why "show while suspended" expects true after "hide while suspended" expected
        // false. Without a source, neither resuming nor showing starts it. Both forms of shutdown
        // stop it, and so does attaching a null source.
        const std::vector<Step> steps{
            {"attach", [&] { w->attach_receiver(&src); }, true},
            {"attach again", [&] { w->attach_receiver(&src); }, true},
            {"remote mode on", [&] { w->set_remote_mode(true, "x"); }, true},
            {"remote mode off", [&] { w->set_remote_mode(false); }, true},
            {"config",
             [&] {
                 w->set_config({{"protocol", "rtsp"}});
             },
             true},
            {"source crop", [&] { w->set_source_crop(0.1, 0.1, 0.1, 0.1); }, true},
            {"display crop", [&] { w->set_display_crop(0.1); }, true},
            {"suspend", [&] { w->set_paint_suspended(true); }, false},
            {"resume", [&] { w->set_paint_suspended(false); }, true},
            {"hide", [&] { w->hide(); }, false},
            {"show", [&] { w->show(); }, true},
            {"suspend again", [&] { w->set_paint_suspended(true); }, false},
            {"hide while suspended", [&] { w->hide(); }, false},
            {"show while suspended", [&] { w->show(); }, true},
            {"resume while polling", [&] { w->set_paint_suspended(false); }, true},
            {"detach", [&] { w->detach_receiver(); }, false},
            {"resume without source", [&] { w->set_paint_suspended(false); }, false},
            {"show without source", [&] { w->hide(), w->show(); }, false},
            {"attach for shutdown", [&] { w->attach_receiver(&src); }, true},
            {"shutdown(false)", [&] { w->shutdown(false); }, false},
            {"attach for shutdown()", [&] { w->attach_receiver(&src); }, true},
            {"shutdown()", [&] { w->shutdown(); }, false},
            {"attach for none", [&] { w->attach_receiver(&src); }, true},
            {"attach none", [&] { w->attach_receiver(nullptr); }, false},
        };
        for (const Step& step : steps) {
            step.action();
            // The step's name is the failure message; without it a failure in this loop would not
            // tell which action went wrong.
            QVERIFY2(w->is_polling() == step.polling, step.what);
        }
        QCOMPARE(w->receiver(), nullptr);
        QCOMPARE(w->status(), QStringLiteral("No video feed configured."));
    }

    void pollingTakesOnlyTheLatestFrame() {
        auto w = shown_widget();
        TestFrameSource src;
        // Both frames are published before attaching, so the first tick finds number 2 as the
        // latest and frame 1 is skipped, not queued.
        src.publish(coded_frame(8, 8, 1));
        src.publish(coded_frame(8, 8, 2));
        w->attach_receiver(&src);
        QCOMPARE(w->status(), QStringLiteral("Connecting..."));
        QCOMPARE(w->last_seq(), qint64(0));

        QCOMPARE(repaints(*w, [&] { tick(*w); }), 1);
        QCOMPARE(w->last_seq(), qint64(2));
        QCOMPARE(tag_of(w->display_frame_copy()), 2);
        // Taken as it came: shared, not copied.
        QCOMPARE(w->display_frame_copy().cacheKey(), src.peek_frame(0).second->cacheKey());

        // Nothing newer: nothing changes, nothing is repainted.
        QCOMPARE(repaints(*w, [&] { tick(*w); }), 0);
        QCOMPARE(w->last_seq(), qint64(2));

        src.publish(coded_frame(8, 8, 3));
        tick(*w);
        QCOMPARE(w->last_seq(), qint64(3));
        QCOMPARE(tag_of(w->display_frame_copy()), 3);

        // Attaching the same source again starts over: one status connection,
        // "Connecting...", and the current frame is taken again.
        w->attach_receiver(&src);
        // A count of 2 would mean that the earlier connection was left in place and each status
        // would be delivered twice.
        QCOMPARE(src.status_receivers(), 1);
        // Setting the number back to 0 is what lets the next tick take frame 3 again; had it
        // stayed at 3, the unchanged source would look as if it had nothing new.
        QCOMPARE(w->last_seq(), qint64(0));
        QVERIFY(w->display_frame_copy().isNull());
        tick(*w);
        QCOMPARE(w->last_seq(), qint64(3));
        QCOMPARE(tag_of(w->display_frame_copy()), 3);

        // Detaching drops the frame but keeps the source running untouched.
        w->detach_receiver();
        QCOMPARE(src.status_receivers(), 0);
        QVERIFY(w->display_frame_copy().isNull());
        QCOMPARE(w->last_seq(), qint64(0));
        tick(*w); // no source: nothing happens
        QVERIFY(w->display_frame_copy().isNull());
    }

    // A null image still uses up a sequence number. The tick takes it as frame 2 and replaces the
    // picture of frame 1 with nothing, so an empty frame is not the same as having no newer frame.
    void nullPolledFrameClearsThePicture() {
        VideoFeedPreviewWidget w;
        TestFrameSource src;
        w.attach_receiver(&src);
        src.publish(coded_frame(8, 8, 1));
        tick(w);
        src.publish(QImage());
        tick(w);
        QCOMPARE(w.last_seq(), qint64(2));
        QVERIFY(w.display_frame_copy().isNull());
    }

    void statusArrivesQueuedAndSurvivesDetach() {
        VideoFeedPreviewWidget w;
        TestFrameSource src;
        w.attach_receiver(&src);
        src.set_status("Live");
        QCOMPARE(w.status(), QStringLiteral("Connecting...")); // queued
        settle();
        QCOMPARE(w.status(), QStringLiteral("Live"));
        src.set_status();
        settle();
        // An empty status is delivered like any other and replaces "Live".
        QCOMPARE(w.status(), QString());

        // From the source's own thread.
        TestFrameSource threaded;
        // The body runs on the source's thread once start() is called, so this status crosses
        // threads before it reaches the widget.
        threaded.body = [](TestFrameSource& self) { self.set_status("Streaming"); };
        w.attach_receiver(&threaded);
        threaded.start();
        // The thread has ended by now, but its status is still waiting in the event queue. The
        // check below keeps the event loop turning until it is delivered or two seconds have
        // passed.
        QVERIFY(threaded.wait(5000));
        QTRY_COMPARE_WITH_TIMEOUT(w.status(), QStringLiteral("Streaming"), 2000);

        w.detach_receiver();
        QCOMPARE(w.status(), QStringLiteral("Streaming"));
        // The widget let go of src when the threaded source was attached, so this change must not
        // reach it, neither through the old connection nor after the detach.
        src.set_status("Other");
        settle();
        QCOMPARE(w.status(), QStringLiteral("Streaming"));
    }

    void sourceDestroyedWhileAttached() {
        VideoFeedPreviewWidget w;
        auto src = std::make_unique<TestFrameSource>();
        src->publish(coded_frame(8, 8, 1));
        w.attach_receiver(src.get());
        // Destroys the source without a detach, as happens when its owner goes away first. The
        // frame published earlier has not been taken yet, so the following tick would read it if
        // the widget still used the old pointer.
        src.reset();
        tick(w); // must not touch the destroyed source
        QVERIFY(w.display_frame_copy().isNull());
        w.detach_receiver(); // the connection is gone already: ignored
        QCOMPARE(w.receiver(), nullptr);
    }

    void remoteMode() {
        auto w = shown_widget();
        const QImage pushed = coded_frame(16, 8, 7);

        // Outside remote mode a pushed frame is dropped without a repaint.
        QCOMPARE(repaints(*w, [&] { w->push_remote_frame(pushed); }), 0);
        QVERIFY(w->display_frame_copy().isNull());

        QCOMPARE(repaints(*w, [&] { w->set_remote_mode(true, "Buffering"); }), 1);
        QVERIFY(w->is_remote_mode());
        QCOMPARE(repaints(*w, [&] { w->push_remote_frame(pushed); }), 1);
        // An equal cache key shows that a pushed frame, like a polled one, is shared when no flip
        // or crop applies.
        QCOMPARE(w->display_frame_copy().cacheKey(), pushed.cacheKey());

        // A null frame, or none, clears the picture.
        QCOMPARE(repaints(*w, [&] { w->push_remote_frame(QImage()); }), 1);
        QVERIFY(w->display_frame_copy().isNull());
        w->push_remote_frame(pushed);
        // The default argument acts as a null image, so calling without a frame clears the picture
        // too.
        w->push_remote_frame();
        QVERIFY(w->display_frame_copy().isNull());

        // Leaving remote mode keeps the frame until it is replaced.
        w->push_remote_frame(pushed);
        w->set_remote_mode(false);
        QCOMPARE(tag_of(w->display_frame_copy()), 7);
    }

    void remoteModeStopsUsingPolledFrames() {
        VideoFeedPreviewWidget w;
        TestFrameSource src;
        w.attach_receiver(&src);
        src.publish(coded_frame(8, 8, 1));
        tick(w);
        w.set_remote_mode(true);
        QVERIFY(w.is_polling()); // the timer keeps running...
        // Frame 2 waits in the source while remote mode is on. last_seq() stays at 1, so the first
        // tick after leaving remote mode sees 2 as newer and replaces the pushed frame 3 with it.
        src.publish(coded_frame(8, 8, 2));
        tick(w); // ...but ticks return at once
        QCOMPARE(w.last_seq(), qint64(1));
        QCOMPARE(tag_of(w.display_frame_copy()), 1);
        w.push_remote_frame(coded_frame(8, 8, 3));
        QCOMPARE(tag_of(w.display_frame_copy()), 3);
        w.set_remote_mode(false);
        tick(w);
        QCOMPARE(tag_of(w.display_frame_copy()), 2);
    }

    // Mirroring first, then the source crop: (frame, crop, flips) -> the size
    // kept and the original pixel now at the top-left.
    void sourceCrop_data() {
        // The column names have to match the QFETCH names in sourceCrop(), which looks them up as
        // text. A Crop lists its fractions as left, top, right, bottom.
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<VideoFeedPreviewWidget::Crop>("crop");
        QTest::addColumn<bool>("flipH");
        QTest::addColumn<bool>("flipV");
        QTest::addColumn<QSize>("kept");
        QTest::addColumn<QPoint>("origin");
        using C = VideoFeedPreviewWidget::Crop;
        QTest::newRow("no crop") << QSize(100, 40) << C{0, 0, 0, 0} << false << false
                                 << QSize(100, 40) << QPoint(0, 0);
        QTest::newRow("quarter each side") << QSize(100, 40) << C{0.25, 0, 0.25, 0} << false
                                           << false << QSize(50, 40) << QPoint(25, 0);
        QTest::newRow("half each side keeps whole") << QSize(100, 40) << C{0.5, 0, 0.5, 0} << false
                                                    << false << QSize(100, 40) << QPoint(0, 0);
        // The cuts are whole pixels: 101 * 0.5 is 50.5 and removes 50, 101 * 0.49 is 49.49 and
        // removes 49, which leaves 2. The next row removes 50 on both sides, and with a single
        // column left the crop is ignored.
        QTest::newRow("101 wide keeps two") << QSize(101, 40) << C{0.5, 0, 0.49, 0} << false
                                            << false << QSize(2, 40) << QPoint(50, 0);
        QTest::newRow("101 wide one left keeps whole")
            << QSize(101, 40) << C{0.5, 0, 0.5, 0} << false << false << QSize(101, 40)
            << QPoint(0, 0);
        QTest::newRow("vertical") << QSize(100, 40) << C{0, 0.5, 0, 0.25} << false << false
                                  << QSize(100, 10) << QPoint(0, 20);
        // Height 40 loses 20 rows at the top and 19 at the bottom, so one row would remain. The
        // whole crop is dropped then, including the left cut of 0.1 that would have fitted.
        QTest::newRow("vertical too thin keeps whole")
            << QSize(100, 40) << C{0.1, 0.5, 0, 0.48} << false << false << QSize(100, 40)
            << QPoint(0, 0);
        // Column 25 of the mirrored picture is column 99 - 25 = 74 of the original. Cropping
        // before mirroring would put original column 99 in the corner instead.
        QTest::newRow("crop applies to the mirrored picture")
            << QSize(100, 40) << C{0.25, 0, 0, 0} << true << false << QSize(75, 40)
            << QPoint(74, 0);
        // Ten rows go from the top of the turned picture, and its row 10 is original row 39 - 10 =
        // 29.
        QTest::newRow("half turn then crop") << QSize(100, 40) << C{0, 0.25, 0, 0} << true << true
                                             << QSize(100, 30) << QPoint(99, 29);
        QTest::newRow("right only")
            << QSize(100, 40) << C{0, 0, 0.3, 0} << false << false << QSize(70, 40) << QPoint(0, 0);
    }
    void sourceCrop() {
        QFETCH(QSize, frame);
        QFETCH(VideoFeedPreviewWidget::Crop, crop);
        QFETCH(bool, flipH);
        QFETCH(bool, flipV);
        QFETCH(QSize, kept);
        QFETCH(QPoint, origin);
        VideoFeedPreviewWidget w;
        w.set_config({{"flip_horizontal", flipH}, {"flip_vertical", flipV}});
        w.set_source_crop(crop[0], crop[1], crop[2], crop[3]);
        // Remote mode lets the frame be pushed directly, so no source or tick is needed. Flips and
        // crop are set beforehand and take effect as the frame arrives.
        w.set_remote_mode(true);
        const QImage original = coded_frame(frame.width(), frame.height());
        w.push_remote_frame(original);
        const QImage shown = w.display_frame_copy();
        QCOMPARE(shown.size(), kept);
        // Each coded pixel tells its own position, so comparing the corner with the original at
        // origin shows exactly where the cut began.
        QCOMPARE(shown.pixel(0, 0), original.pixel(origin));
        QCOMPARE(original.pixel(0, 0), qRgb(0, 0, 0)); // the input is never changed
    }

    void negativeCropFillsOutsideWithZeros() {
        VideoFeedPreviewWidget w;
        // The cut applies only when some fraction is positive.
        w.set_source_crop(-0.1, 0, 0.1, 0);
        w.set_remote_mode(true);
        // No channel of this colour is zero, so a zero red value can come only from the filled
        // area.
        const QImage original = testing::solid_frame(100, 20, qRgb(200, 100, 50));
        w.push_remote_frame(original);
        const QImage shown = w.display_frame_copy();
        QCOMPARE(shown.size(), QSize(100, 20));
        QCOMPARE(qRed(shown.pixel(5, 5)), 0);
        QCOMPARE(shown.pixel(50, 5), original.pixel(40, 5));
    }

    void negativeFractionsAloneCutNothing() {
        VideoFeedPreviewWidget w;
        // The same negative left fraction as in the test above, but with nothing positive beside
        // it, so the frame is passed on uncut.
        w.set_source_crop(-0.1, -0.2, 0, 0);
        w.set_remote_mode(true);
        w.push_remote_frame(coded_frame(100, 20));
        QCOMPARE(w.display_frame_copy().size(), QSize(100, 20));
    }

    void hugeCropFractionsKeepTheFrameWhole() {
        VideoFeedPreviewWidget w;
        // In C++, converting a double that is NaN or out of range to an integer is undefined, so
        // such fractions must be dealt with before they become pixel counts. The expected result
        // is the uncut frame.
        w.set_source_crop(1e300, std::numeric_limits<double>::quiet_NaN(), -1e300, 0);
        w.set_remote_mode(true);
        w.push_remote_frame(coded_frame(20, 20));
        QCOMPARE(w.display_frame_copy().size(), QSize(20, 20));
    }

    void sourceCropTiming() {
        auto w = shown_widget();
        w->set_remote_mode(true);
        // Before any frame: stored, no repaint, the next frame arrives cut.
        QCOMPARE(repaints(*w, [&] { w->set_source_crop(0.25, 0, 0.25, 0); }), 0);
        w->push_remote_frame(coded_frame(100, 10));
        QCOMPARE(w->display_frame_copy().width(), 50);
        // With a frame: applied at once.
        QCOMPARE(repaints(*w, [&] { w->set_source_crop(0.5, 0, 0, 0); }), 1);
        QCOMPARE(w->display_frame_copy().width(), 50);
        QCOMPARE(qRed(w->display_frame_copy().pixel(0, 0)), 50);
        // Setting equal fractions again counts as no change and costs no repaint.
        QCOMPARE(repaints(*w, [&] { w->set_source_crop(0.5, 0, 0, 0); }), 0);
        QCOMPARE((w->source_crop()), (VideoFeedPreviewWidget::Crop{0.5, 0, 0, 0}));
        // The display crop never touches the frame.
        const qint64 key = w->display_frame_copy().cacheKey();
        QCOMPARE(repaints(*w, [&] { w->set_display_crop(0.1, 0.2, 0.3, 0.4); }), 1);
        QCOMPARE(repaints(*w, [&] { w->set_display_crop(0.1, 0.2, 0.3, 0.4); }), 0);
        QCOMPARE(w->display_frame_copy().cacheKey(), key);
    }

    void flipConfiguration() {
        auto w = shown_widget();
        w->set_remote_mode(true);
        // Without a frame the configuration is only stored.
        w->set_config({{"flip_horizontal", true}});
        QVERIFY(w->display_frame_copy().isNull());
        // Takes the stored flip back, so that the frame pushed next arrives unmirrored.
        w->set_config(JsonValue::object());

        const QImage frame = coded_frame(10, 6);
        w->push_remote_frame(frame);
        // With no flip and no crop the frame goes through without a copy.
        QCOMPARE(w->display_frame_copy().cacheKey(), frame.cacheKey());
        w->set_config({{"flip_horizontal", true}});
        // The frame is ten columns wide, so mirroring brings column 9 to the left edge. This
        // happens to the frame already held, without a new push.
        QCOMPARE(qRed(w->display_frame_copy().pixel(0, 0)), 9);
        // Truth of the value: the text "false" is true, 0 and "" are false.
        w->set_config({{"flip_horizontal", "false"}, {"flip_vertical", 1}});
        QCOMPARE(w->display_frame_copy().pixel(0, 0), frame.pixel(9, 5));
        w->set_config({{"flip_horizontal", 0}, {"flip_vertical", ""}});
        QCOMPARE(w->display_frame_copy().pixel(0, 0), frame.pixel(0, 0));
        // Flips inside a protocol's settings are not read.
        w->set_config({{"protocol", "rtsp"}, {"rtsp", {{"flip_horizontal", true}}}});
        QCOMPARE(w->display_frame_copy().pixel(0, 0), frame.pixel(0, 0));

        // A change of protocol alone keeps the display frame and repaints.
        const qint64 key = w->display_frame_copy().cacheKey();
        QCOMPARE(repaints(*w, [&] { w->set_config({{"protocol", "srt"}}); }), 1);
        QCOMPARE(w->display_frame_copy().cacheKey(), key);
    }

    void configurationIsOwnCopy() {
        VideoFeedPreviewWidget w;
        JsonValue cfg{{"protocol", "ndi"}};
        w.set_config(cfg);
        // Changes the caller's object after handing it over; the widget must still report "ndi".
        cfg["protocol"] = "rtsp";
        QCOMPARE(w.config()["protocol"].get<std::string>(), std::string("ndi"));
        // Null is turned into an empty object, which keeps config() an object for its readers.
        w.set_config(nullptr);
        QVERIFY(w.config().is_object() && w.config().empty());
        w.set_config(JsonValue::array({1, 2})); // not an object: empty
        QVERIFY(w.config().is_object() && w.config().empty());
    }

    void protocolChangeIsLogged() {
        // Declared before the widget, so the capture is in place while the widget is built and
        // also while it is destroyed.
        testing::LogCapture log;
        VideoFeedPreviewWidget w;
        struct Step {
            JsonValue cfg;
            QStringList logged;
        };
        const QString line =
            QStringLiteral("INFO video.feed_widget Video feed protocol changed: %1");
        // One widget goes through all steps, and each is compared with the protocol before it. The
        // very first configuration logs "none" even though it is empty; the second, equal one is
        // silent. Names are lower-cased but not trimmed: "RTSP" followed by "rtsp" is no change,
        // while " srt" keeps its blank. A number is logged as its text, and an empty name counts
        // as "none", so the final null logs nothing.
        const std::vector<Step> steps{
            {JsonValue::object(), {line.arg("none")}},
            {JsonValue::object(), {}},
            {{{"protocol", "RTSP"}}, {line.arg("rtsp")}},
            {{{"protocol", "rtsp"}, {"rtsp", {{"url", "x"}}}}, {}},
            {{{"protocol", " srt"}}, {line.arg(" srt")}},
            {{{"protocol", 5}}, {line.arg("5")}},
            {{{"protocol", ""}}, {line.arg("none")}},
            {nullptr, {}},
        };
        for (const Step& step : steps) {
            // Drops the lines of earlier steps, so an empty list really means that this step
            // logged nothing.
            log.clear();
            w.set_config(step.cfg);
            QCOMPARE(log.matching("video.feed_widget"), step.logged);
        }
    }

    void rotationIsAFlooredModulo_data() {
        QTest::addColumn<double>("degrees");
        QTest::addColumn<double>("stored");
        QTest::newRow("zero") << 0.0 << 0.0;
        QTest::newRow("plain") << 90.0 << 90.0;
        // A floored modulo subtracts 360 * floor(degrees / 360), so -90 becomes -90 + 360 = 270,
        // where std::fmod would return -90. Likewise -450 + 720 = 270.
        QTest::newRow("minus 90") << -90.0 << 270.0;
        QTest::newRow("full turn") << 360.0 << 0.0;
        QTest::newRow("two turns and a bit") << 725.5 << 5.5;
        QTest::newRow("minus two turns") << -720.0 << 0.0;
        QTest::newRow("minus 450") << -450.0 << 270.0;
        // Adding 360 to -1e-20 rounds to exactly 360.0 in a double, which lies outside the range.
        // The stored value has to come back as 0.
        QTest::newRow("tiny negative") << -1e-20 << 0.0;
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 0.0;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 0.0;
    }
    void rotationIsAFlooredModulo() {
        QFETCH(double, degrees);
        QFETCH(double, stored);
        auto w = shown_widget();
        // Even on a visible widget a new rotation is stored without a repaint.
        QCOMPARE(repaints(*w, [&] { w->set_rotation(degrees); }), 0);
        QCOMPARE(w->rotation(), stored);
        // QCOMPARE on doubles allows a small relative difference, so the half-open range from 0 to
        // 360 is checked exactly here.
        QVERIFY(w->rotation() >= 0.0 && w->rotation() < 360.0);
    }

    // Frames keep being taken while painting is suspended, and showing the
    // widget resumes polling even then.
    void suspendedWidgetStillTakesFramesWhenShown() {
        auto w = shown_widget();
        TestFrameSource src;
        w->attach_receiver(&src);
        w->set_paint_suspended(true);
        QVERIFY(!w->is_polling());
        // Hiding and showing restarts the timer although painting is still suspended. No tick() is
        // used afterwards, so the frame can arrive only if the real timer is running.
        w->hide();
        w->show();
        QVERIFY(w->is_polling());
        src.publish(coded_frame(8, 8, 4));
        QTRY_COMPARE_WITH_TIMEOUT(w->last_seq(), qint64(1), 2000); // the real 33 ms timer
        QCOMPARE(tag_of(w->display_frame_copy()), 4);
    }

    void closeDetachesWithoutStopping() {
        auto w = shown_widget();
        TestFrameSource src;
        src.start();
        w->attach_receiver(&src);
        src.publish(coded_frame(8, 8, 1));
        tick(*w);
        QVERIFY(w->close());
        QCOMPARE(w->receiver(), nullptr);
        QVERIFY(!w->is_polling());
        QVERIFY(w->display_frame_copy().isNull());
        // Closing lets go of the source but leaves its thread running, since the source may serve
        // others; ending it is up to whoever started it, here the test.
        QVERIFY(src.isRunning());
        QCOMPARE(src.status_receivers(), 0);
        src.stop(true);
        QVERIFY(src.isFinished());
    }
};

// The class is declared in this .cpp, so the moc output has to be included after it; without that
// include the meta-object functions would be undefined at link time.
SW_TEST_MAIN(TestFeedWidget)
#include "test_feed_widget.moc"
