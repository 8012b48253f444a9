// The canvas bridge's video relay end to end on 127.0.0.1: the subscription
// at log-in, frames from the test video sender into a registered surface,
// hasFrame and the status, stopping at disconnect and shutdown, and frames
// that were still queued when the relay stopped.
#include "canvas_harness.h"

#include "client_app/video_receiver.h"
#include "support/log_capture.h"
#include "support/test_main.h"
#include "support/video_sender.h"
#include "video/quick/preview_item.h"

#include <QCoreApplication>
#include <QPainter>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using spotwarden::client_app::UdpVideoReceiver;
using spotwarden::core::JsonValue;
using spotwarden::testing::CanvasHarness;
using spotwarden::testing::LogCapture;
using spotwarden::testing::VideoSender;

/// A video surface that remembers every call.
class RecordingSurface : public QObject {
    Q_OBJECT
public:
    QStringList calls;
    QImage last;
public Q_SLOTS:
    void pushFrame(const QImage& image) {
        calls << QStringLiteral("push");
        last = image;
    }
    void clearFrame() {
        calls << QStringLiteral("clear");
        last = QImage();
    }
};

namespace {

QList<UdpVideoReceiver*> relay_receivers(const CanvasHarness& h) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return h.bridge->findChildren<UdpVideoReceiver*>();
}

/// (enabled, udp_port) of every "video_subscribe" the server received.
QList<QPair<bool, int>> subscriptions(const CanvasHarness& h) {
    QList<QPair<bool, int>> out;
    for (const JsonValue& m : h.sent("video_subscribe")) {
        out << qMakePair(m.at("enabled").get<bool>(), m.at("udp_port").get<int>());
    }
    return out;
}

int subscribed_port(const CanvasHarness& h) {
    const auto subs = subscriptions(h);
    return subs.isEmpty() ? 0 : subs.first().second;
}

QByteArray jpeg(int seed) {
    return spotwarden::testing::make_test_jpeg(64, 48, seed, 95);
}

bool close_colour(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 24 && std::abs(qGreen(a) - qGreen(b)) <= 24 &&
           std::abs(qBlue(a) - qBlue(b)) <= 24;
}

} // namespace

class TestClientCanvasVideo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void framesReachPreviewItem() {
        LogCapture capture;
        CanvasHarness h;
        QVERIFY(h.login());
        const auto rs = relay_receivers(h);
        QCOMPARE(rs.size(), 1);
        const int port = rs.first()->local_port();
        QVERIFY(port > 0);
        QCOMPARE(subscriptions(h), (QList<QPair<bool, int>>{{true, port}}));

        spotwarden::video::VideoPreviewItem item;
        item.setWidth(64);
        item.setHeight(48);
        h.bridge->registerVideoSurface(QVariant::fromValue(&item)); // before any frame
        h.clear_signals();

        VideoSender sender(static_cast<quint16>(port));
        const QByteArray data = jpeg(3);
        QVERIFY(sender.send_frame(1, data, 500));
        QTRY_VERIFY_WITH_TIMEOUT(h.bridge->hasFrame(), 3000);
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Connected."));
        QCOMPARE(h.signals_(), QStringList({"hasFrameChanged", "statusChanged"}));

        QImage painted(64, 48, QImage::Format_ARGB32);
        painted.fill(Qt::magenta);
        QPainter painter(&painted);
        item.paint(&painter);
        painter.end();
        const QImage expected = QImage::fromData(data);
        for (const QPoint p : {QPoint(5, 5), QPoint(32, 24), QPoint(60, 40)}) {
            QVERIFY2(close_colour(painted.pixel(p), expected.pixel(p)),
                     qPrintable(QStringLiteral("pixel %1,%2").arg(p.x()).arg(p.y())));
        }

        // Later frames change neither property, unless another text came in between.
        h.bridge->selectTrackerIndex(5);
        QVERIFY(h.state(JsonValue::parse(R"({"trackers": ["A"], "tracker_locks": {"A": "Ann"}})")));
        h.bridge->selectTrackerIndex(0); // refused: "Tracker locked by Ann."
        h.clear_signals();
        QVERIFY(sender.send_frame(2, jpeg(4), 500));
        QTRY_COMPARE_WITH_TIMEOUT(h.bridge->statusText(), QStringLiteral("Connected."), 3000);
        QCOMPARE(h.signals_(), QStringList{"statusChanged"});
        QVERIFY2(capture.lines().contains(
                     QStringLiteral("INFO ui.qml_shell.client_canvas_bridge Client canvas "
                                    "video: Video relay listening on UDP %1")
                         .arg(port)),
                 qPrintable(capture.lines().join(QLatin1Char('\n'))));
    }

    void disconnectStopsRelay() {
        LogCapture capture;
        CanvasHarness h;
        QVERIFY(h.login());
        RecordingSurface surface;
        h.bridge->registerVideoSurface(QVariant::fromValue(&surface));
        VideoSender sender(static_cast<quint16>(subscribed_port(h)));
        QVERIFY(sender.send_frame(1, jpeg(1)));
        QTRY_VERIFY_WITH_TIMEOUT(h.bridge->hasFrame(), 3000);
        QCOMPARE(surface.calls, QStringList{"push"});

        h.session.disconnect();
        // The connection was already gone when the relay stopped: no unsubscribe.
        QCOMPARE(h.bridge->hasFrame(), false);
        QCOMPARE(surface.calls, QStringList({"push", "clear"}));
        QVERIFY(relay_receivers(h).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            capture.lines().contains("INFO ui.qml_shell.client_canvas_bridge Client canvas video: "
                                     "Video relay stopped."),
            2000);
        QTest::qWait(50);
        QCOMPARE(subscriptions(h).size(), 1);
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Disconnected."));

        // The kept frame goes to a surface registered after the disconnect.
        RecordingSurface later;
        h.bridge->registerVideoSurface(QVariant::fromValue(&later));
        QCOMPARE(later.calls, QStringList{"push"});
        QCOMPARE(later.last.size(), QSize(64, 48));
        QCOMPARE(h.bridge->hasFrame(), false);
    }

    void shutdownUnsubscribesWhileConnected() {
        CanvasHarness h;
        QVERIFY(h.login());
        RecordingSurface surface;
        h.bridge->registerVideoSurface(QVariant::fromValue(&surface));
        const int port = subscribed_port(h);
        h.bridge->shutdown();
        QVERIFY(h.sync());
        QCOMPARE(subscriptions(h), (QList<QPair<bool, int>>{{true, port}, {false, port}}));
        QVERIFY(relay_receivers(h).isEmpty());
        QCOMPARE(surface.calls, QStringList{"clear"});
        h.bridge->shutdown(); // nothing left to stop: the surface is not cleared again
        QVERIFY(h.sync());
        QCOMPARE(subscriptions(h).size(), 2);
        QCOMPARE(surface.calls, QStringList{"clear"});
    }

    void loginWhileRunningKeepsOneRelay() {
        CanvasHarness h;
        QVERIFY(h.login());
        Q_EMIT h.session.authenticated_changed(true);
        QVERIFY(h.sync());
        QCOMPARE(relay_receivers(h).size(), 1);
        QCOMPARE(subscriptions(h).size(), 1);
    }

    // A frame queued by the receiver before its relay stopped and handled
    // after must not bring back the picture once the connection is gone.
    void frameQueuedBeforeStopIsIgnored() {
        CanvasHarness h;
        QVERIFY(h.login());
        RecordingSurface surface;
        h.bridge->registerVideoSurface(QVariant::fromValue(&surface));
        const auto rs = relay_receivers(h);
        QCOMPARE(rs.size(), 1);
        std::atomic<int> emitted{0};
        connect(
            rs.first(), &UdpVideoReceiver::frame_available, rs.first(),
            [&emitted](const QImage&) { ++emitted; }, Qt::DirectConnection);
        VideoSender sender(static_cast<quint16>(subscribed_port(h)));
        QVERIFY(sender.send_frame(1, jpeg(2)));
        // Wait without running the event loop: the frame stays queued.
        for (int i = 0; i < 300 && emitted.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        QCOMPARE(emitted.load(), 1);
        QCOMPARE(h.bridge->hasFrame(), false);

        h.session.disconnect();
        QCOMPARE(surface.calls, QStringList{"clear"});
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(h.bridge->hasFrame(), false);
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Disconnected."));
        QCOMPARE(surface.calls, QStringList{"clear"});
        RecordingSurface later;
        h.bridge->registerVideoSurface(QVariant::fromValue(&later));
        QVERIFY(later.calls.isEmpty()); // the stale frame was not kept either
    }

    // While the interface thread stalls, decoded frames do not pile up for
    // it: when it runs again it shows the newest frame once, and the frames
    // it never saw are counted as replaced.
    void stalledInterfaceThreadGetsOnlyTheNewestFrame() {
        CanvasHarness h;
        QVERIFY(h.login());
        RecordingSurface surface;
        h.bridge->registerVideoSurface(QVariant::fromValue(&surface));
        const auto rs = relay_receivers(h);
        QCOMPARE(rs.size(), 1);
        std::atomic<int> emitted{0};
        connect(
            rs.first(), &UdpVideoReceiver::frame_available, rs.first(),
            [&emitted](const QImage&) { ++emitted; }, Qt::DirectConnection);
        VideoSender sender(static_cast<quint16>(subscribed_port(h)));
        const int n = 10;
        for (int i = 0; i < n; ++i) {
            QVERIFY(sender.send_frame(std::uint32_t(i + 1), jpeg(i)));
        }
        for (int i = 0; i < 300 && emitted.load() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        QCOMPARE(emitted.load(), n);
        QCOMPARE(rs.first()->replaced_frame_count(), std::uint64_t(n - 1));
        QVERIFY(surface.calls.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(surface.calls, QStringList{"push"});
        QCOMPARE(surface.last, QImage::fromData(jpeg(n - 1), "JPG"));
        QVERIFY(h.bridge->hasFrame());
    }

    // A stream of picture bombs (small files whose headers declare 9000x9000
    // pixels) costs no decoding, leaves a few rate-limited debug lines in the
    // log and no status, and the next real frame is shown.
    void pictureBombsAreRefusedAndThePictureGoesOn() {
        LogCapture capture;
        CanvasHarness h;
        QVERIFY(h.login());
        RecordingSurface surface;
        h.bridge->registerVideoSurface(QVariant::fromValue(&surface));
        const auto rs = relay_receivers(h);
        QCOMPARE(rs.size(), 1);
        VideoSender sender(static_cast<quint16>(subscribed_port(h)));
        const QByteArray bomb = spotwarden::testing::with_declared_size(jpeg(1), 9000, 9000);
        for (int i = 0; i < 50; ++i) {
            QVERIFY(sender.send_frame(std::uint32_t(i + 1), bomb));
        }
        QTRY_COMPARE_WITH_TIMEOUT(rs.first()->refused_frame_count(), std::uint64_t(50), 3000);
        QVERIFY(sender.send_frame(100, jpeg(7)));
        QTRY_VERIFY_WITH_TIMEOUT(h.bridge->hasFrame(), 3000);
        QCOMPARE(surface.last, QImage::fromData(jpeg(7), "JPG"));
        QVERIFY(capture.matching(QStringLiteral("Client canvas video: Video frame")).isEmpty());
        const QStringList refused = capture.matching(QStringLiteral("Video frame refused"));
        QVERIFY2(!refused.isEmpty() && refused.size() <= 10,
                 qPrintable(QString::number(refused.size())));
        QCOMPARE(refused.front(),
                 QStringLiteral("DEBUG client_app.video_receiver Video frame refused: the picture "
                                "is 9000x9000 pixels, more than 33554432 in all."));
    }

    // The receiver learns the registered item's size in device pixels and
    // decodes frames no larger than needed for it; any other surface, or
    // none, gets frames at full size.
    void displaySizeFollowsTheSurface() {
        CanvasHarness h;
        QVERIFY(h.login());
        const auto rs = relay_receivers(h);
        QCOMPARE(rs.size(), 1);
        UdpVideoReceiver* receiver = rs.first();
        QCOMPARE(receiver->display_size(), QSize());

        spotwarden::video::VideoPreviewItem item;
        item.setSize(QSizeF(200, 100));
        h.bridge->registerVideoSurface(QVariant::fromValue(&item));
        QCOMPARE(receiver->display_size(), QSize(200, 100));
        item.setSize(QSizeF(954.5, 536));
        QCOMPARE(receiver->display_size(), QSize(955, 536));
        item.setSize(QSizeF(200, 100));

        RecordingSurface probe; // sees what the bridge pushes to surfaces
        VideoSender sender(static_cast<quint16>(subscribed_port(h)));
        const QByteArray big = spotwarden::testing::make_test_jpeg(640, 480, 4, 90);
        QVERIFY(sender.send_frame(1, big));
        QTRY_VERIFY_WITH_TIMEOUT(h.bridge->hasFrame(), 3000);
        h.bridge->registerVideoSurface(QVariant::fromValue(&probe));
        QCOMPARE(probe.last.size(), QSize(160, 120)); // 1/4: the fitted 133x100 fits in it
        QCOMPARE(receiver->display_size(), QSize());  // not an item: full size
        QVERIFY(sender.send_frame(2, big));
        QTRY_COMPARE_WITH_TIMEOUT(probe.last.size(), QSize(640, 480), 3000);

        h.bridge->registerVideoSurface(QVariant::fromValue(&item));
        QCOMPARE(receiver->display_size(), QSize(200, 100));
        h.bridge->unregisterVideoSurface();
        QCOMPARE(receiver->display_size(), QSize());
        item.setSize(QSizeF(300, 300)); // no longer followed
        QCOMPARE(receiver->display_size(), QSize());
    }

    void surfaceRegistration() {
        CanvasHarness h;
        QVERIFY(h.login());
        VideoSender sender(static_cast<quint16>(subscribed_port(h)));
        auto surface = std::make_unique<RecordingSurface>();
        h.bridge->registerVideoSurface(QVariant::fromValue(surface.get()));
        QVERIFY(surface->calls.isEmpty()); // nothing to show yet

        QVERIFY(sender.send_frame(1, jpeg(1)));
        QTRY_COMPARE_WITH_TIMEOUT(surface->calls.size(), 1, 3000);

        h.bridge->unregisterVideoSurface();
        QVERIFY(sender.send_frame(2, jpeg(2)));
        QTest::qWait(200);
        QCOMPARE(surface->calls.size(), 1);
        QVERIFY(h.bridge->hasFrame());

        h.bridge->registerVideoSurface(QVariant::fromValue(surface.get()));
        QCOMPARE(surface->calls.size(), 2);         // the last frame at once
        h.bridge->registerVideoSurface(QVariant()); // null unregisters
        QVERIFY(sender.send_frame(3, jpeg(3)));
        QTest::qWait(200);
        QCOMPARE(surface->calls.size(), 2);

        // A surface destroyed while registered is forgotten without a word;
        // hasFrame and the status still follow the frames of a new relay.
        h.bridge->registerVideoSurface(QVariant::fromValue(surface.get()));
        h.bridge->shutdown();
        QCOMPARE(surface->calls.last(), QStringLiteral("clear"));
        QVERIFY(!h.bridge->hasFrame());
        h.bridge->selectTrackerIndex(-1);
        Q_EMIT h.session.authenticated_changed(true);
        QCOMPARE(h.bridge->statusText(),
                 QStringLiteral("Connected. Waiting for remote canvas stream..."));
        surface.reset();
        QVERIFY(h.sync());
        VideoSender again(static_cast<quint16>(subscriptions(h).last().second));
        QVERIFY(again.send_frame(4, jpeg(4)));
        QTRY_VERIFY_WITH_TIMEOUT(h.bridge->hasFrame(), 3000);
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Connected."));
        h.bridge->shutdown(); // clearing a destroyed surface is no error either
    }

    void bindFailure() {
        CanvasHarness h;
        QVERIFY(h.login());
        Q_EMIT h.session.authenticated_changed(false); // relay stopped, still logged in
        QVERIFY(relay_receivers(h).isEmpty());
        // Under the sanitizers the dynamic types met on the receiver's error
        // path are checked through a pipe, which needs a free descriptor: run
        // that path once beforehand (a port taken by a socket without address
        // reuse) so that the checker has the types in its cache.
        {
            const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
            QVERIFY(taken >= 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            QCOMPARE(::bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
            QCOMPARE(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
            UdpVideoReceiver probe;
            const int bound = probe.start(QStringLiteral("127.0.0.1"), ntohs(address.sin_port));
            ::close(taken);
            QCOMPARE(bound, 0);
        }
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int lowest_free = ::dup(0);
        QVERIFY(lowest_free > 0);
        ::close(lowest_free);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free); // no descriptor left
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
        h.clear_signals();
        LogCapture capture;
        Q_EMIT h.session.authenticated_changed(true);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
        // The receiver's own reason reaches the log.
        QTRY_COMPARE_WITH_TIMEOUT(
            capture
                .matching(QStringLiteral("INFO ui.qml_shell.client_canvas_bridge Client "
                                         "canvas video: Video UDP bind failed: "))
                .size(),
            1, 2000);
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Video relay bind failed."));
        QCOMPARE(h.bridge->hasFrame(), false);
        QVERIFY(relay_receivers(h).isEmpty());
        QVERIFY(h.sync());
        QCOMPARE(subscriptions(h).size(), 2); // the first subscription and its cancellation
        QCOMPARE(subscriptions(h).last().first, false);
    }

    void twentyCycles() {
        CanvasHarness h;
        RecordingSurface surface;
        h.bridge->registerVideoSurface(QVariant::fromValue(&surface));
        for (int cycle = 0; cycle < 20; ++cycle) {
            QVERIFY2(h.login(), qPrintable(QString::number(cycle)));
            VideoSender sender(static_cast<quint16>(subscriptions(h).last().second));
            QVERIFY(sender.send_frame(static_cast<quint32>(cycle), jpeg(cycle)));
            QTRY_VERIFY_WITH_TIMEOUT(h.bridge->hasFrame(), 3000);
            h.session.disconnect();
            QVERIFY(!h.bridge->hasFrame());
            QVERIFY(relay_receivers(h).isEmpty());
        }
        QCOMPARE(surface.calls.count("push"), 20);
        QCOMPARE(surface.calls.count("clear"), 20);
    }
};

SW_TEST_MAIN(TestClientCanvasVideo)
#include "test_client_canvas_video.moc"
