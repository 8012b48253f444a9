// UdpVideoReceiver against real datagrams on 127.0.0.1, and its table of
// partial frames with a controlled clock.

#include "client_app/video_receiver.h"
#include "core/platform_socket.h"
#include "support/crafted_jpeg.h"
#include "support/log_capture.h"
#include "support/process_load.h"
#include "support/signal_recorder.h"
#include "support/test_main.h"
#include "support/video_sender.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using spotwarden::client_app::PartialFrameTable;
using spotwarden::client_app::UdpVideoReceiver;
namespace video_datagram = spotwarden::client_app::video_datagram;
using spotwarden::testing::Datagrams;
using spotwarden::testing::empty_jpeg;
using spotwarden::testing::encode_flat_jpeg;
using spotwarden::testing::encode_noisy_jpeg;
using spotwarden::testing::jpeg_recipe;
using spotwarden::testing::JpegColour;
using spotwarden::testing::make_test_jpeg;
using spotwarden::testing::process_cpu_seconds;
using spotwarden::testing::resident_bytes;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::thread_count;
using spotwarden::testing::VideoSender;
using spotwarden::testing::wait_until;
using spotwarden::testing::with_declared_size;
using spotwarden::testing::with_frame_header_midway;
using spotwarden::testing::with_scan_count;

namespace {

QImage decoded(const QByteArray& jpeg) {
    return QImage::fromData(jpeg, "JPG");
}

/// A receiver on 127.0.0.1 with every emitted frame recorded (the recorder is
/// thread-safe: frames arrive on the receive thread).
struct Rig {
    UdpVideoReceiver receiver;
    SignalRecorder frames;
    std::unique_ptr<VideoSender> sender;
    int port = 0;
    QByteArray marker_jpeg = make_test_jpeg(48, 32, 99);
    std::uint32_t marker_id = 0xFFFF0000u;

    Rig() {
        frames.watch(&receiver, QStringLiteral("rx"), {QStringLiteral("frame_available")});
        port = receiver.start(QStringLiteral("127.0.0.1"), 0);
        sender = std::make_unique<VideoSender>(static_cast<quint16>(port));
    }
    QList<QImage> images() const {
        QList<QImage> out;
        for (const auto& r : frames.records()) {
            out << r.args.at(0).value<QImage>();
        }
        return out;
    }
    /// Sends a complete frame after everything sent so far and waits for it:
    /// since one thread works through the datagrams in order, whatever came
    /// before has been handled once the marker is out.
    bool flush() {
        ++flushes;
        sender->send_frame(++marker_id, marker_jpeg, 700);
        const QImage marker = decoded(marker_jpeg);
        return wait_until([&] { return images().count(marker) == flushes; });
    }
    /// The frames emitted, markers left out.
    QList<QImage> before_marker() const {
        auto all = images();
        all.removeAll(decoded(marker_jpeg));
        return all;
    }
    int flushes = 0;
};

} // namespace

/// A receiver whose frames a display holds (the frame waiting and the one
/// shown), fed by a sender on loopback.
struct DisplayedStream {
    // What the receive thread touches is declared first, so that it
    // outlives the receiver.
    std::mutex lock;
    QImage shown, next;
    std::atomic<int> frames{0};
    UdpVideoReceiver receiver;
    int port = receiver.start(QStringLiteral("127.0.0.1"), 0);
    VideoSender sender{static_cast<quint16>(port)};
    const QByteArray ordinary = make_test_jpeg(1280, 720, 5);
    std::uint32_t id = 0;
    int expected = 0;

    DisplayedStream() {
        QObject::connect(
            &receiver, &UdpVideoReceiver::frame_available, &receiver,
            [this](const QImage& image) {
                {
                    std::lock_guard held(lock);
                    shown = std::exchange(next, image);
                }
                ++frames;
            },
            Qt::DirectConnection);
    }

    /// Sends `jpeg` and an ordinary frame after it, and waits for the
    /// ordinary one: one thread works through the datagrams in order.
    bool send(const QByteArray& jpeg, bool decodes) {
        expected += decodes ? 2 : 1;
        return sender.send_frame(++id, jpeg) && sender.send_frame(++id, ordinary) &&
               wait_until([&] { return frames == expected; }, 30000);
    }
};

class TestVideoReceiver : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void datagram_header_data() {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("kept");
        const QByteArray ok = video_datagram::make(0x01020304u, 0x0506, 0x0708, "x");
        QTest::newRow("valid, big-endian") << ok << true;
        QTest::newRow("11 bytes") << ok.left(11) << false;
        QTest::newRow("12 bytes, no payload") << ok.left(12) << false;
        QTest::newRow("wrong magic") << VideoSender::corrupt(ok, 3) << false;
        QTest::newRow("lower-case magic") << QByteArray("swv1").append(ok.mid(4)) << false;
        QTest::newRow("chunks_total 0") << video_datagram::make(1, 0, 0, "x") << false;
        QTest::newRow("chunk_idx == chunks_total") << video_datagram::make(1, 2, 2, "x") << false;
        QTest::newRow("last index") << video_datagram::make(1, 65534, 65535, "x") << true;
    }
    void datagram_header() {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, kept);
        const auto h = video_datagram::parse(datagram);
        QCOMPARE(h.has_value(), kept);
        if (kept && datagram.size() == 13 && datagram.startsWith("SWV1\x01")) {
            QCOMPARE(datagram, QByteArray("SWV1\x01\x02\x03\x04\x05\x06\x07\x08x", 13));
            QCOMPARE(h->frame_id, 0x01020304u);
            QCOMPARE(h->chunk_idx, std::uint16_t(0x0506));
            QCOMPARE(h->chunks_total, std::uint16_t(0x0708));
        }
    }

    // Chunks of one three-chunk frame (and a one-chunk frame) in various
    // orders; `frames` is how many times the frame must come out.
    void reassembly_data() {
        QTest::addColumn<int>("payload_size");
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("partial");
        QTest::newRow("one chunk") << 4000 << QList<int>{0} << 1 << 0;
        QTest::newRow("in order") << 0 << QList<int>{0, 1, 2} << 1 << 0;
        QTest::newRow("2, 0, 1") << 0 << QList<int>{2, 0, 1} << 1 << 0;
        QTest::newRow("repeat before completion counts once") << 0 << QList<int>{0, 0, 1} << 0 << 1;
        QTest::newRow("repeat replaces, then completes") << 0 << QList<int>{1, 1, 0, 2} << 1 << 0;
        QTest::newRow("one chunk missing") << 0 << QList<int>{0, 2} << 0 << 1;
        QTest::newRow("sent twice: emitted twice") << 0 << QList<int>{0, 1, 2, 2, 1, 0} << 2 << 0;
        QTest::newRow("late repeat opens a new record") << 0 << QList<int>{0, 1, 2, 1} << 1 << 1;
    }
    void reassembly() {
        QFETCH(int, payload_size);
        QFETCH(QList<int>, order);
        QFETCH(int, frames);
        QFETCH(int, partial);
        Rig rig;
        QVERIFY(rig.port > 0);
        const QByteArray jpeg = make_test_jpeg(64, 48, 3);
        QVERIFY(jpeg.size() > 1000 && jpeg.size() < 2036);
        const int size = payload_size ? payload_size : int(jpeg.size() + 2) / 3;
        const Datagrams chunks = VideoSender::cut(42, jpeg, size);
        QVERIFY(rig.sender->send(VideoSender::pick(chunks, order)));
        QVERIFY(rig.flush());
        const auto got = rig.before_marker();
        QCOMPARE(got.size(), frames);
        for (const QImage& image : got) {
            QCOMPARE(image, decoded(jpeg));
        }
        QCOMPARE(rig.receiver.partial_frame_count(), std::size_t(partial));
    }

    // Each datagram that fails a drop rule leaves nothing behind; a valid
    // header with the same numbers would have opened a partial frame.
    void drop_rules_data() {
        QTest::addColumn<QByteArray>("datagram");
        const QByteArray chunk = video_datagram::make(5, 0, 2, "payload");
        QTest::newRow("11 bytes") << chunk.left(11);
        QTest::newRow("exactly 12 bytes") << chunk.left(12);
        QTest::newRow("wrong magic") << VideoSender::corrupt(chunk, 0);
        QTest::newRow("chunks_total 0") << video_datagram::make(5, 0, 0, "payload");
        QTest::newRow("chunk_idx == chunks_total") << video_datagram::make(5, 2, 2, "payload");
        QTest::newRow("empty datagram") << QByteArray();
    }
    void drop_rules() {
        QFETCH(QByteArray, datagram);
        Rig rig;
        QVERIFY(rig.sender->send(datagram));
        QVERIFY(rig.flush());
        QCOMPARE(rig.before_marker().size(), 0);
        QCOMPARE(rig.receiver.partial_frame_count(), std::size_t(0));
        // The control: the valid chunk does open a partial frame.
        QVERIFY(rig.sender->send(video_datagram::make(5, 0, 2, "payload")));
        QVERIFY(rig.flush());
        QCOMPARE(rig.receiver.partial_frame_count(), std::size_t(1));
    }

    void oversized_datagram_is_cut_to_2048_bytes() {
        Rig rig;
        const QByteArray jpeg = make_test_jpeg(160, 120, 5);
        QVERIFY(jpeg.size() > 2036 && jpeg.size() < 4000);
        // Chunk 0 carries exactly what fits into 2048 bytes, then filler that
        // must be cut away; chunk 1 the rest.
        Datagrams d = VideoSender::cut(9, jpeg, 2036);
        QCOMPARE(d.size(), 2);
        d[0] = VideoSender::oversize(d[0], 3000);
        QVERIFY(rig.sender->send(d));
        QVERIFY(rig.flush());
        QCOMPARE(rig.before_marker(), QList<QImage>{decoded(jpeg)});
    }

    void undecodable_frame_is_dropped_and_reception_goes_on() {
        Rig rig;
        const QByteArray jpeg = make_test_jpeg(64, 48, 1);
        // Not JPEG at all, then a JPEG whose start marker was hit.
        QVERIFY(rig.sender->send(VideoSender::cut(1, QByteArray(3000, 'x'), 1000)));
        Datagrams bad = VideoSender::cut(2, jpeg, 600);
        bad[0] = VideoSender::corrupt(bad[0], video_datagram::HEADER_SIZE);
        QVERIFY(rig.sender->send(bad));
        // A file that ends inside its headers leaves the JPEG library
        // half-way; the frames after it must still decode.
        QVERIFY(rig.sender->send_frame(4, jpeg.left(300), 600));
        QVERIFY(rig.sender->send_frame(3, jpeg, 600));
        QVERIFY(rig.flush());
        QCOMPARE(rig.before_marker(), QList<QImage>{decoded(jpeg)});
    }

    // The hand-off to a consumer on another thread: while the consumer is
    // stalled (its event loop does not run), one frame waits and every newer
    // one replaces it and is counted; frame_available still reaches direct
    // listeners with every frame.
    void newest_frame_wins_while_the_consumer_stalls() {
        Rig rig;
        int notified = 0;
        QImage taken;
        QObject consumer; // lives on this thread, whose event loop is not run
        QObject::connect(
            &rig.receiver, &UdpVideoReceiver::frame_waiting, &consumer,
            [&] {
                ++notified;
                taken = rig.receiver.take_frame();
            },
            Qt::QueuedConnection);
        const int n = 12;
        for (int i = 0; i < n; ++i) {
            QVERIFY(rig.sender->send_frame(std::uint32_t(100 + i), make_test_jpeg(64, 48, i), 700));
        }
        // Wait without running the event loop: the consumer stalls.
        for (int spin = 0; spin < 400 && rig.frames.count() < n; ++spin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        QCOMPARE(rig.frames.count(), n);
        QCOMPARE(rig.receiver.replaced_frame_count(), std::uint64_t(n - 1));
        // Now the consumer runs: one notification, the newest frame.
        QCoreApplication::processEvents();
        QCOMPARE(notified, 1);
        QCOMPARE(taken, decoded(make_test_jpeg(64, 48, n - 1)));
        QVERIFY(rig.receiver.take_frame().isNull());
        // The next frame finds the slot empty and is announced again.
        QVERIFY(rig.sender->send_frame(999, make_test_jpeg(64, 48, 50), 700));
        QVERIFY(wait_until([&] { return notified == 2; }));
        QCOMPARE(taken, decoded(make_test_jpeg(64, 48, 50)));
        QCOMPARE(rig.receiver.replaced_frame_count(), std::uint64_t(n - 1));
        // Stopping empties the slot and reports the count at debug level.
        rig.receiver.handle_datagram(
            VideoSender::cut(1000, make_test_jpeg(64, 48, 51), 4000).front());
        spotwarden::testing::LogCapture log;
        rig.receiver.stop();
        QVERIFY(rig.receiver.take_frame().isNull());
        QCOMPARE(log.matching(QStringLiteral("Video frames replaced")),
                 QStringList{QStringLiteral("DEBUG client_app.video_receiver Video frames replaced "
                                            "before they were taken: %1")
                                 .arg(n - 1)});
    }

    // Picture bombs (small files whose headers declare a huge picture) and
    // files with too many scans are refused without a status: one log line
    // per kind of refusal, rate-limited per kind, so that a stream of one
    // kind never hides the other. The frames after them decode as usual.
    void refusals_are_logged_per_kind_without_status() {
        spotwarden::testing::LogCapture log;
        UdpVideoReceiver receiver;
        SignalRecorder rec;
        rec.watch(&receiver, QStringLiteral("rx"),
                  {QStringLiteral("frame_available"), QStringLiteral("status_changed")});
        const QByteArray bomb = with_declared_size(make_test_jpeg(32, 32), 9000, 9000);
        const QByteArray scans = with_scan_count(
            encode_flat_jpeg(QSize(64, 64), jpeg_recipe(JpegColour::Grey, true)), 200);
        QVERIFY(bomb.size() < 2000 && scans.size() < 60000);
        const auto feed = [&receiver](std::uint32_t id, const QByteArray& jpeg) {
            for (const QByteArray& d : VideoSender::cut(id, jpeg, 2000)) {
                receiver.handle_datagram(d);
            }
        };
        const int bombs = 150;
        for (int i = 0; i < bombs; ++i) {
            feed(std::uint32_t(i), bomb);
        }
        feed(5000, scans);
        const QByteArray good = make_test_jpeg(64, 48, 5);
        feed(7777, good);

        QCOMPARE(receiver.refused_frame_count(), std::uint64_t(bombs + 1));
        QCOMPARE(rec.names(), QStringList{QStringLiteral("rx.frame_available")});
        QCOMPARE(rec.records().front().args.at(0).value<QImage>(), decoded(good));
        const QStringList size_lines = log.matching(QStringLiteral("9000x9000"));
        QVERIFY2(!size_lines.isEmpty() && size_lines.size() <= 10,
                 qPrintable(QString::number(size_lines.size())));
        QCOMPARE(size_lines.front(),
                 QStringLiteral("DEBUG client_app.video_receiver Video frame refused: the "
                                "picture is 9000x9000 pixels, more than 33554432 in all."));
        QCOMPARE(log.matching(QStringLiteral("scans")),
                 QStringList{QStringLiteral("DEBUG client_app.video_receiver Video frame "
                                            "refused: the picture comes in more than 100 scans.")});
    }

    // Pictures of 8K cameras are shown, decoded at the size they are shown.
    void large_pictures_are_shown_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("decoded");
        QTest::newRow("6144x3456") << QSize(6144, 3456) << QSize(1536, 864);
        QTest::newRow("7680x4320") << QSize(7680, 4320) << QSize(960, 540);
    }
    void large_pictures_are_shown() {
        QFETCH(QSize, size);
        QFETCH(QSize, decoded);
        const QByteArray jpeg =
            encode_noisy_jpeg(size, jpeg_recipe(JpegColour::YCbCr, false), 1, 4);
        UdpVideoReceiver receiver;
        SignalRecorder rec;
        rec.watch(&receiver, QStringLiteral("rx"),
                  {QStringLiteral("frame_available"), QStringLiteral("status_changed")});
        receiver.set_display_size(QSize(954, 536));
        receiver.handle_datagram(VideoSender::cut(1, jpeg, int(jpeg.size())).front());
        QCOMPARE(rec.count(), 1);
        const QImage frame = rec.records().front().args.at(0).value<QImage>();
        QCOMPARE(frame.size(), decoded);
        QCOMPARE(receiver.refused_frame_count(), std::uint64_t(0));
        // The picture's gradient: dark at the top left, light at the bottom right.
        QVERIFY(qGray(frame.pixel(2, 2)) < 40);
        QVERIFY(qGray(frame.pixel(frame.width() - 3, frame.height() - 3)) > 215);
    }

    // Frames that would cost too much are refused, each with one log line
    // in the words for its reason and no status, within the decode's bound;
    // frames that hold no picture or do not decode are dropped without log
    // or status. Either way the picture moves again with the next good
    // frame within a second.
    void costly_frames_are_refused_and_the_picture_moves_on_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("log");
        const QSize hd(1920, 1080);
        QTest::newRow("start and end markers only") << empty_jpeg() << QString();
        QTest::newRow("not a JPEG") << QByteArray(5000, 'x') << QString();
        QTest::newRow("CMYK declaring 9000x9000")
            << with_declared_size(
                   encode_noisy_jpeg(QSize(16, 16), jpeg_recipe(JpegColour::Cmyk, false)), 9000,
                   9000)
            << QStringLiteral("Video frame refused: the picture is 9000x9000 pixels, more than "
                              "33554432 in all.");
        QTest::newRow("grey progressive, 490 scans")
            << with_scan_count(encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Grey, true)), 490)
            << QStringLiteral("Video frame refused: the picture comes in more than 100 scans.");
        QTest::newRow("CMYK progressive, 3000 scans")
            << with_scan_count(encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Cmyk, true)), 3000)
            << QStringLiteral("Video frame refused: the picture comes in more than 100 scans.");
        // Against the 64 MB this receiver is given.
        QTest::newRow("progressive declaring 7680x4320")
            << with_declared_size(
                   encode_noisy_jpeg(QSize(16, 16), jpeg_recipe(JpegColour::YCbCr, true)), 7680,
                   4320)
            << QStringLiteral("Video frame refused: decoding it would take 95 MB of memory, more "
                              "than 64 MB.");
        // 100 scans over 16 million pixels: seconds of work, cut at the
        // bound this receiver is given.
        QTest::newRow("grey progressive 4096x4096, 100 scans")
            << with_scan_count(
                   encode_flat_jpeg(QSize(4096, 4096), jpeg_recipe(JpegColour::Grey, true)), 100)
            << QStringLiteral("Video frame refused: decoding it took more than 30 ms.");
    }
    void costly_frames_are_refused_and_the_picture_moves_on() {
        QFETCH(QByteArray, frame);
        QFETCH(QString, log);
        QVERIFY(frame.size() < 300000); // a few hundred datagrams at most
        spotwarden::testing::LogCapture capture;
        Rig rig;
        auto limits = rig.receiver.decode_limits();
        limits.max_time = std::chrono::milliseconds(30);
        limits.time_per_pixel = std::chrono::nanoseconds(0);
        limits.max_memory = 64u << 20;
        rig.receiver.set_decode_limits(limits);
        SignalRecorder statuses;
        statuses.watch(&rig.receiver, QStringLiteral("rx"), {QStringLiteral("status_changed")});
        QVERIFY(rig.sender->send_frame(1, frame, 1400));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(rig.flush());
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(rig.before_marker().isEmpty());
        QCOMPARE(statuses.count(), 0);
        QCOMPARE(rig.receiver.refused_frame_count(), std::uint64_t(log.isEmpty() ? 0 : 1));
        QStringList expected;
        if (!log.isEmpty()) {
            expected << QStringLiteral("DEBUG client_app.video_receiver ") + log;
        }
        QCOMPARE(capture.matching(QStringLiteral("client_app.video_receiver Video frame")),
                 expected);
    }

    // A host sends a burst of large frames of changing sizes, some failing
    // half-way, then the stream's ordinary 720p frames: once those are
    // shown, the process holds about what it held before the burst. The
    // frames are decoded on the receive thread, as in the relay, and the
    // display keeps the frame shown and the one after it.
    void large_frames_leave_no_mark() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("The sanitizer's allocator keeps freed memory from the system");
#endif
        struct Large {
            QSize size;
            bool broken = false;
        };
        // The largest come last, where a pool that kept buffers of earlier
        // sizes would still hold them.
        const QList<Large> burst = {{{6144, 4096}, true}, {{5120, 2880}}, {{4096, 4096}, true},
                                    {{6400, 3600}},       {{7200, 4000}}, {{7680, 4320}},
                                    {{7680, 4320}, true}};
        QList<QByteArray> burst_files;
        for (const Large& large : burst) {
            const QByteArray jpeg =
                encode_flat_jpeg(large.size, jpeg_recipe(JpegColour::YCbCr, false));
            burst_files << (large.broken ? with_frame_header_midway(jpeg) : jpeg);
            // Within what the receive buffer holds while the receiver waits.
            QVERIFY(burst_files.back().size() < 700000);
        }

        DisplayedStream stream;
        QVERIFY(stream.port > 0);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(stream.send(stream.ordinary, true));
        }
        const std::int64_t before = resident_bytes();
        for (qsizetype i = 0; i < burst.size(); ++i) {
            QVERIFY2(stream.send(burst_files[i], !burst[i].broken), qPrintable(QString::number(i)));
        }
        for (int i = 0; i < 25; ++i) {
            QVERIFY(stream.send(stream.ordinary, true));
        }
        const std::int64_t growth = resident_bytes() - before;
        qInfo("resident memory after the burst, over what it was before: %lld MB",
              static_cast<long long>(growth >> 20));
        QVERIFY2(growth <= 100LL << 20, qPrintable(QString::number(growth >> 20)));
        QCOMPARE(stream.receiver.refused_frame_count(), std::uint64_t(0));
    }

    // A burst of frames that the decoder would keep buffers and working
    // memory for (two 4K frames, one progressive), then the stream stops:
    // the pause gives that memory back, as frames would.
    void a_pause_gives_a_burst_back() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("The sanitizer's allocator keeps freed memory from the system");
#endif
        // Made first: what encoding them takes from the heap is the test's.
        QList<QByteArray> burst;
        for (const bool progressive : {true, false}) {
            burst << encode_flat_jpeg(QSize(3840, 2160),
                                      jpeg_recipe(JpegColour::YCbCr, progressive));
        }
        DisplayedStream stream;
        QVERIFY(stream.port > 0);
        for (int i = 0; i < 5; ++i) {
            QVERIFY(stream.send(stream.ordinary, true));
        }
        const std::int64_t before = resident_bytes();
        for (const QByteArray& jpeg : burst) {
            QVERIFY(stream.send(jpeg, true));
        }
        // The display holds ordinary frames only; then nothing comes.
        QVERIFY(stream.send(stream.ordinary, true));
        const auto growth = [&] { return resident_bytes() - before; };
        QVERIFY2(growth() > 32LL << 20, qPrintable(QString::number(growth() >> 20)));
        QVERIFY2(wait_until([&] { return growth() < 16LL << 20; }, 60000),
                 qPrintable(QString::number(growth() >> 20)));
    }

    // stop() during a decode of many seconds ends the decode: stop() returns
    // within its wait, no thread is left behind and the process goes idle.
    void stop_ends_a_decode_under_way() {
        const QByteArray frame = with_scan_count(
            encode_flat_jpeg(QSize(4096, 4096), jpeg_recipe(JpegColour::Grey, true)), 2000);
        const int threads_before = thread_count();
        auto receiver = std::make_unique<UdpVideoReceiver>();
        auto limits = receiver->decode_limits();
        limits.max_scans = 100000;
        limits.max_time = std::chrono::minutes(1);
        receiver->set_decode_limits(limits);
        const int port = receiver->start(QStringLiteral("127.0.0.1"), 0);
        QVERIFY(port > 0);
        QCOMPARE(thread_count(), threads_before + 1);
        VideoSender sender(static_cast<quint16>(port));
        const double cpu_before = process_cpu_seconds();
        QVERIFY(sender.send_frame(1, frame, 1400));
        // The decode is under way once the process works hard.
        QVERIFY(wait_until([&] { return process_cpu_seconds() - cpu_before > 0.15; }, 5000));
        QElapsedTimer timer;
        timer.start();
        receiver->stop();
        const qint64 stop_ms = timer.elapsed();
        QVERIFY2(stop_ms < 400, qPrintable(QString::number(stop_ms)));
        QCOMPARE(thread_count(), threads_before);
        const double idle_from = process_cpu_seconds();
        QTest::qWait(300);
        const double busy = process_cpu_seconds() - idle_from;
        QVERIFY2(busy < 0.1, qPrintable(QString::number(busy)));
        receiver.reset();
        QCOMPARE(thread_count(), threads_before);
    }

    // With a display size the frames come out decoded smaller, keeping the
    // aspect; without one, at full size.
    void display_size_decodes_smaller() {
        UdpVideoReceiver receiver;
        SignalRecorder rec;
        rec.watch(&receiver, QStringLiteral("rx"), {QStringLiteral("frame_available")});
        const QByteArray jpeg = make_test_jpeg(640, 480, 2);
        QCOMPARE(receiver.display_size(), QSize());
        receiver.set_display_size(QSize(200, 100)); // fitted picture: 133x100
        receiver.handle_datagram(VideoSender::cut(1, jpeg, 60000).front());
        receiver.set_display_size(QSize());
        receiver.handle_datagram(VideoSender::cut(2, jpeg, 60000).front());
        const auto records = rec.records();
        QCOMPARE(records.size(), std::size_t(2));
        QCOMPARE(records[0].args.at(0).value<QImage>().size(), QSize(160, 120));
        QCOMPARE(records[1].args.at(0).value<QImage>(), decoded(jpeg));
    }

    void frames_leave_in_order_of_completion() {
        Rig rig;
        const QByteArray seven = make_test_jpeg(64, 48, 7);
        const QByteArray eight = make_test_jpeg(64, 48, 8);
        Datagrams a = VideoSender::cut(7, seven, 500);
        const QByteArray last_of_seven = a.takeLast();
        Datagrams mixed = VideoSender::interleave(a, VideoSender::cut(8, eight, 500));
        mixed << last_of_seven;
        QVERIFY(rig.sender->send(mixed));
        QVERIFY(rig.flush());
        QCOMPARE(rig.before_marker(), (QList<QImage>{decoded(eight), decoded(seven)}));
    }

    void idle_partial_frames_expire_in_real_time() {
        Rig rig;
        const QByteArray jpeg = make_test_jpeg(64, 48, 4);
        const Datagrams d = VideoSender::cut(11, jpeg, int(jpeg.size() + 1) / 2);
        QCOMPARE(d.size(), 2);
        QVERIFY(rig.sender->send(d[0]));
        QVERIFY(wait_until([&] { return rig.receiver.partial_frame_count() == 1; }));
        // Removed by the expiry at a receive time-out, without further traffic.
        QElapsedTimer t;
        t.start();
        QVERIFY(wait_until([&] { return rig.receiver.partial_frame_count() == 0; }, 1500));
        QVERIFY2(t.elapsed() >= 250, "expired too early");
        // The missing chunk now opens a new record and completes nothing...
        QVERIFY(rig.sender->send(d[1]));
        QVERIFY(rig.flush());
        QCOMPARE(rig.before_marker().size(), 0);
        QCOMPARE(rig.receiver.partial_frame_count(), std::size_t(1));
        // ...until the other chunk comes again.
        QVERIFY(rig.sender->send(d[0]));
        QVERIFY(rig.flush());
        QCOMPARE(rig.before_marker(), QList<QImage>{decoded(jpeg)});
    }

    // Under steady traffic the receive call never times out: the expiry then
    // runs after the chunks that arrive.
    void idle_partial_frames_expire_under_traffic() {
        Rig rig;
        QVERIFY(rig.sender->send(video_datagram::make(1, 0, 2, "partial")));
        QVERIFY(wait_until([&] { return rig.receiver.partial_frame_count() == 1; }));
        QElapsedTimer t;
        t.start();
        std::uint32_t id = 100;
        while (t.elapsed() < 800 && rig.receiver.partial_frame_count() != 0) {
            // One-chunk frames that complete at once (and do not decode).
            QVERIFY(rig.sender->send(video_datagram::make(id++, 0, 1, "not a picture")));
            QTest::qWait(40);
        }
        QCOMPARE(rig.receiver.partial_frame_count(), std::size_t(0));
        QVERIFY(t.elapsed() >= 300);
        QVERIFY(rig.flush());
        QCOMPARE(rig.before_marker().size(), 0);
    }

    // The table on its own, with a controlled clock.
    void table_replaces_record_on_other_chunk_count() {
        PartialFrameTable table;
        QVERIFY(!table.store_chunk(4, 0, 3, "a", 1.0));
        QVERIFY(!table.store_chunk(4, 1, 3, "b", 1.0));
        QVERIFY(!table.store_chunk(4, 0, 2, "c", 1.0));
        QCOMPARE(table.frame_count(), std::size_t(1));
        QCOMPARE(table.total_of(4), std::uint16_t(2));
        QCOMPARE(table.chunk_count(4), std::size_t(1));
        QCOMPARE(table.store_chunk(4, 1, 2, "d", 1.0).value_or("-"), QByteArray("cd"));
        QCOMPARE(table.frame_count(), std::size_t(0));
        QCOMPARE(table.byte_count(), std::size_t(0));
    }

    // Chunks of one three-chunk frame as (index, payload) in the order they
    // come: the joined frame, and the bytes counted just before the last
    // chunk completed it (a repeat counts instead of the payload it replaced).
    void table_join_data() {
        QTest::addColumn<QList<int>>("indexes");
        QTest::addColumn<QStringList>("payloads");
        QTest::addColumn<QByteArray>("joined");
        QTest::addColumn<int>("counted");
        const int o = int(PartialFrameTable::CHUNK_OVERHEAD);
        QTest::newRow("in order") << QList<int>{0, 1, 2} << QStringList{"aa", "b", "ccc"}
                                  << QByteArray("aabccc") << 3 + 2 * o;
        QTest::newRow("backwards") << QList<int>{2, 1, 0} << QStringList{"ccc", "b", "aa"}
                                   << QByteArray("aabccc") << 4 + 2 * o;
        QTest::newRow("repeat of the same size replaces")
            << QList<int>{0, 1, 0, 2} << QStringList{"aa", "b", "AA", "ccc"} << QByteArray("AAbccc")
            << 3 + 2 * o;
        QTest::newRow("repeat of another size replaces")
            << QList<int>{0, 1, 1, 2} << QStringList{"aa", "b", "BBBB", "ccc"}
            << QByteArray("aaBBBBccc") << 6 + 2 * o;
        QTest::newRow("repeat of the middle, out of order")
            << QList<int>{1, 2, 1, 0} << QStringList{"b", "ccc", "B", "aa"} << QByteArray("aaBccc")
            << 4 + 2 * o;
    }
    void table_join() {
        QFETCH(QList<int>, indexes);
        QFETCH(QStringList, payloads);
        QFETCH(QByteArray, joined);
        QFETCH(int, counted);
        PartialFrameTable table;
        std::optional<QByteArray> out;
        for (qsizetype i = 0; i < indexes.size(); ++i) {
            if (i == indexes.size() - 1) {
                QCOMPARE(table.byte_count(), std::size_t(counted));
            }
            QVERIFY(!out);
            out = table.store_chunk(9, std::uint16_t(indexes[i]), 3, payloads[i].toLatin1(), 1.0);
        }
        QCOMPARE(out.value_or("-"), joined);
        QCOMPARE(table.frame_count(), std::size_t(0));
        QCOMPARE(table.byte_count(), std::size_t(0));
    }

    void table_expiry_boundary() {
        PartialFrameTable table;
        table.store_chunk(1, 0, 2, "a", 10.0);
        table.store_chunk(2, 0, 2, "b", 10.25);
        table.gc_frames(10.5); // frame 1 is exactly 0.5 s old: it stays
        QVERIFY(table.contains(1));
        table.gc_frames(10.5 + 1e-6);
        QVERIFY(!table.contains(1));
        QVERIFY(table.contains(2));
        QCOMPARE(table.byte_count(), std::size_t(1 + PartialFrameTable::CHUNK_OVERHEAD));
    }

    void table_frame_bound_drops_least_recently_touched() {
        PartialFrameTable table; // 32 frames by default
        for (std::uint32_t id = 0; id < 32; ++id) {
            table.store_chunk(id, 0, 2, "x", 1.0 + id * 0.001);
        }
        table.store_chunk(0, 0, 2, "y", 2.0); // frame 0 touched again
        table.store_chunk(100, 0, 2, "z", 2.1);
        QCOMPARE(table.frame_count(), std::size_t(32));
        QVERIFY(table.contains(0));
        QVERIFY(!table.contains(1));
        QVERIFY(table.contains(100));
    }

    void table_byte_bound() {
        PartialFrameTable::Limits limits;
        limits.max_bytes = 10 * (100 + PartialFrameTable::CHUNK_OVERHEAD);
        PartialFrameTable table(limits);
        const QByteArray payload(100, 'p');
        for (std::uint16_t i = 0; i < 6; ++i) { // frame 1: 6 of 7 chunks
            table.store_chunk(1, i, 7, payload, 1.0);
        }
        for (std::uint16_t i = 0; i < 5; ++i) { // frame 2 pushes frame 1 out
            table.store_chunk(2, i, 7, payload, 2.0);
            QVERIFY(table.byte_count() <= limits.max_bytes);
        }
        QVERIFY(!table.contains(1));
        QCOMPARE(table.chunk_count(2), std::size_t(5));
        // A frame larger than the bound by itself cannot be kept at all.
        for (std::uint16_t i = 0; i < 12; ++i) {
            QVERIFY(!table.store_chunk(3, i, 20, payload, 3.0));
            QVERIFY(table.byte_count() <= limits.max_bytes);
        }
        QVERIFY(!table.contains(2));
        // A frame within the bound still completes.
        QByteArray joined;
        for (std::uint16_t i = 0; i < 3; ++i) {
            joined = table.store_chunk(4, i, 3, payload, 4.0).value_or(QByteArray());
        }
        QCOMPARE(joined, payload + payload + payload);
    }

    void flood_of_incomplete_frames_stays_bounded() {
        Rig rig;
        const QByteArray payload(2000, 'f');
        // Default bound: at most 32 partial frames.
        for (std::uint32_t id = 0; id < 600; ++id) {
            QVERIFY(rig.sender->send(video_datagram::make(id, 0, 2, payload)));
            if (id % 50 == 49) {
                QTest::qWait(2);
            }
        }
        QVERIFY(rig.flush());
        QVERIFY(rig.receiver.partial_frame_count() <= 32);
        QVERIFY(rig.receiver.partial_frame_count() >= 16);
        // Byte bound: frames claiming thousands of chunks.
        PartialFrameTable::Limits limits;
        limits.max_bytes = 512 * 1024;
        rig.receiver.set_frame_limits(limits);
        std::size_t highest = 0;
        for (std::uint32_t id = 1000; id < 1004; ++id) {
            for (std::uint16_t i = 0; i < 200; ++i) {
                QVERIFY(rig.sender->send(video_datagram::make(id, i, 60000, payload)));
                if (i % 50 == 49) {
                    QTest::qWait(2);
                    highest = std::max(highest, rig.receiver.partial_frame_bytes());
                }
            }
        }
        QVERIFY(rig.flush());
        highest = std::max(highest, rig.receiver.partial_frame_bytes());
        QVERIFY(highest <= limits.max_bytes);
        QVERIFY(highest > limits.max_bytes / 2);
    }

    void status_texts_and_ports() {
        UdpVideoReceiver receiver;
        SignalRecorder rec;
        rec.watch(&receiver, QStringLiteral("rx"), {QStringLiteral("status_changed")});
        QCOMPARE(receiver.local_port(), 0);
        QVERIFY(!receiver.is_running());
        receiver.stop(); // not running: nothing
        QCOMPARE(rec.count(), 0);

        const int first = receiver.start(QStringLiteral("  127.0.0.1 "), -5);
        QVERIFY(first > 0);
        QCOMPARE(receiver.local_port(), first);
        QVERIFY(receiver.is_running());
        const int second = receiver.start(QStringLiteral("   "), 0); // blank: 0.0.0.0
        QVERIFY(second > 0);
        QCOMPARE(receiver.local_port(), second);
        receiver.stop();
        receiver.stop();
        QCOMPARE(receiver.local_port(), 0);
        QVERIFY(!receiver.is_running());
        const auto r = rec.records();
        QCOMPARE(r.size(), std::size_t(4));
        QCOMPARE(r[0].args.at(0).toString(),
                 QStringLiteral("Video relay listening on UDP %1").arg(first));
        QCOMPARE(r[1].args.at(0).toString(), QStringLiteral("Video relay stopped."));
        QCOMPARE(r[2].args.at(0).toString(),
                 QStringLiteral("Video relay listening on UDP %1").arg(second));
        QCOMPARE(r[3].args.at(0).toString(), QStringLiteral("Video relay stopped."));
    }

    void ephemeral_port_is_never_shared() {
        // Many sockets that allow address reuse hold ephemeral ports, as other
        // programs' may. A receiver on port 0 must get a port of its own: a
        // shared one would hand its stream to the other socket.
        std::vector<int> others;
        std::set<int> held;
        for (int i = 0; i < 700; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            QVERIFY(fd >= 0);
            others.push_back(fd);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            held.insert(ntohs(a.sin_port));
        }
        int shared = 0;
        for (int i = 0; i < 100; ++i) {
            UdpVideoReceiver receiver;
            const int port = receiver.start(QStringLiteral("0.0.0.0"), 0);
            QVERIFY(port > 0);
            shared += held.count(port) ? 1 : 0;
            receiver.stop();
        }
        for (const int fd : others) {
            ::close(fd);
        }
        QCOMPARE(shared, 0);
    }

    // An IPv6 address binds an IPv6 socket: frames sent to ::1 arrive (the
    // server sends to the address the client subscribed from).
    void ipv6_bind_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("any") << QStringLiteral("::");
        QTest::newRow("loopback") << QStringLiteral("::1");
    }
    void ipv6_bind() {
        QFETCH(QString, host);
        int out = -1;
        try {
            spotwarden::core::Socket probe = spotwarden::core::Socket::open(AF_INET6, SOCK_DGRAM);
            probe.bind(*spotwarden::core::numeric_address("::1", 0));
            out = probe.release();
        } catch (const std::system_error&) {
            QSKIP("this machine has no IPv6 loopback address ::1");
        }
        UdpVideoReceiver receiver;
        SignalRecorder frames;
        frames.watch(&receiver, QStringLiteral("rx"), {QStringLiteral("frame_available")});
        const int port = receiver.start(host, 0);
        QVERIFY(port > 0);
        QCOMPARE(receiver.local_port(), port);
        const QByteArray jpeg = make_test_jpeg(40, 30, 5);
        const auto to = *spotwarden::core::numeric_address("::1", static_cast<std::uint16_t>(port));
        for (const QByteArray& d : VideoSender::cut(7, jpeg, 1000)) {
            QVERIFY(::sendto(out, d.constData(), static_cast<std::size_t>(d.size()), 0, to.data(),
                             to.length) == d.size());
        }
        ::close(out);
        QVERIFY(wait_until([&] { return frames.count() == 1; }));
        QCOMPARE(frames.records()[0].args.at(0).value<QImage>(), decoded(jpeg));
        receiver.stop();
    }

    void bind_failures() {
        // A port held by a socket without address reuse.
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        QVERIFY(holder >= 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
        const int busy = ntohs(addr.sin_port);

        struct Case {
            QString host;
            int port;
        };
        for (const Case& c :
             {Case{QStringLiteral("127.0.0.1"), busy}, Case{QStringLiteral("127.0.0.1"), 70000},
              Case{QStringLiteral("localhost"), 0}}) {
            UdpVideoReceiver receiver;
            SignalRecorder rec;
            rec.watch(&receiver, QStringLiteral("rx"), {QStringLiteral("status_changed")});
            QCOMPARE(receiver.start(c.host, c.port), 0);
            QCOMPARE(rec.count(), 1);
            const QString text = rec.records()[0].args.at(0).toString();
            QVERIFY2(text.startsWith(QStringLiteral("Video UDP bind failed: ")) && text.size() > 24,
                     qPrintable(text));
            QVERIFY(!receiver.is_running());
            QCOMPARE(receiver.local_port(), 0);
            receiver.stop(); // was never running: nothing more
            QCOMPARE(rec.count(), 1);
        }
        ::close(holder);
    }

    // Receivers are started, stopped and deleted (also without a stop) while
    // a sender thread keeps sending; frames must flow, nothing may crash.
    void start_stop_delete_while_datagrams_flow() {
        UdpVideoReceiver probe;
        const int port = probe.start(QStringLiteral("127.0.0.1"), 0);
        QVERIFY(port > 0);
        probe.stop();

        std::atomic<bool> sending{true};
        std::thread sender([&] {
            VideoSender out(static_cast<quint16>(port));
            const QByteArray jpeg = make_test_jpeg(64, 48, 2);
            std::uint32_t id = 0;
            while (sending.load()) {
                out.send_frame(id++, jpeg, 300);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        std::atomic<int> received{0};
        for (int round = 0; round < 12; ++round) {
            auto* receiver = new UdpVideoReceiver;
            connect(
                receiver, &UdpVideoReceiver::frame_available, receiver,
                [&](const QImage& image) {
                    if (!image.isNull()) {
                        received.fetch_add(1);
                    }
                },
                Qt::DirectConnection);
            QCOMPARE(receiver->start(QStringLiteral("127.0.0.1"), port), port);
            QTest::qWait(15 + round % 3 * 10);
            if (round % 3 == 0) {
                receiver->start(QStringLiteral("127.0.0.1"), port); // restart in place
                QTest::qWait(10);
            }
            if (round % 2 == 0) {
                receiver->stop();
            }
            delete receiver;
        }
        sending = false;
        sender.join();
        QVERIFY(received.load() > 0);
    }
};

SW_TEST_GUILESS_MAIN(TestVideoReceiver)
#include "test_video_receiver.moc"
