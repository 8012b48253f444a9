// The whole client in one process (the real workspace with its main window,
// offscreen) against servers that misbehave, on 127.0.0.1 only. Each case
// measures what the misbehaviour costs and asserts that it stays bounded:
// - the interface thread answers an event posted to it within 250 ms, except
//   for the promised 2 s send and connect time-outs; the time is counted on
//   that thread's own clock, which leaves out its waits for a processor, so
//   that the bounds hold on a machine busy with other work and still catch
//   work or a blocking call on the interface thread;
// - the process's memory grows by less than a fixed amount;
// - the log file grows by less than a fixed amount;
// - the client recovers: it reconnects, or shows the error.
// Every case prints its figures ("HOSTILE ...") before it asserts them.

#include "client_app/video_receiver.h"
#include "core/log_config.h"
#include "core/logger.h"
#include "core/platform_socket.h"
#include "remote/protocol.h"
#include "support/crafted_jpeg.h"
#include "support/port_wait.h"
#include "support/process_load.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"
#include "support/video_sender.h"
#include "support/wait_until.h"
#include "support/workspace_window.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/registry.h"

#include <QApplication>
#include <QFileInfo>
#include <QQuickWindow>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

using namespace spotwarden;
using spotwarden::core::JsonValue;
using spotwarden::testing::current_thread_id;
using spotwarden::testing::own_time_ns;
using spotwarden::testing::process_cpu_seconds;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::thread_count;
using spotwarden::testing::TrackingServerPeer;
using spotwarden::testing::wait_until;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

/// The longest the interface thread may stall. AddressSanitizer makes every
/// step of it about three times slower: the bound is the plain build's, and
/// a sanitized build checks memory errors, not speed.
constexpr qint64 STALL_LIMIT_MS = SANITIZED ? 750 : 250;
/// A promised time-out (send or connect, 2 s) and the time around it.
constexpr qint64 TIMEOUT_STALL_LIMIT_MS = 2700;
/// Growth of the process's memory allowed per case. Under AddressSanitizer
/// freed memory waits in its quarantine (256 MB) before it is reused, so the
/// growth there says nothing about what the client holds: it is printed, not
/// checked.
constexpr qint64 MEMORY_LIMIT_MB = 100;

long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

/// Watches the interface thread and the process's memory from a thread of
/// its own: posts an event to the application object, waits for it to run,
/// notes how long that took, and samples the resident memory meanwhile.
///
/// A stall is counted on the interface thread's own clock (own_time_ns):
/// the time it was busy or blocked, without the time it waited, ready, for
/// a processor. A loaded machine mostly adds waiting, which is left out;
/// work or a blocking call on the interface thread counts in full. The
/// wall-clock time is printed beside it.
class Probe {
public:
    /// Stalls over `long_stall_ms` are listed.
    explicit Probe(qint64 long_stall_ms)
        : _long_stall_ms(long_stall_ms), _start_kb(rss_kb()), _peak_kb(_start_kb),
          _ui_thread(current_thread_id()) {
        _thread = std::thread([this] { run(); });
    }
    ~Probe() { finish(); }

    void finish() {
        if (_thread.joinable()) {
            _stop = true;
            _thread.join();
        }
    }
    /// The longest stall, on the interface thread's own clock.
    qint64 max_stall_ms() const { return _max_stall_ms; }
    /// The longest wall-clock time an event waited (printed only).
    qint64 max_wall_ms() const { return _max_wall_ms; }
    /// Stalls of more than the given length, in milliseconds.
    std::vector<qint64> long_stalls() const {
        std::lock_guard lock(_mutex);
        return _long_stalls;
    }
    qint64 growth_mb() const { return (_peak_kb - _start_kb) / 1024; }
    qint64 long_stall_ms() const { return _long_stall_ms; }

private:
    struct Answer {
        std::atomic<bool> done{false};
        std::int64_t own_ns = 0; ///< the interface thread's own clock when it ran the event
    };

    void run() {
        while (!_stop) {
            auto answer = std::make_shared<Answer>();
            const auto posted = Clock::now();
            const std::int64_t posted_own_ns = own_time_ns(_ui_thread);
            QMetaObject::invokeMethod(
                qApp,
                [answer, tid = _ui_thread] {
                    answer->own_ns = own_time_ns(tid);
                    answer->done.store(true);
                },
                Qt::QueuedConnection);
            while (!answer->done.load() && !_stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                sample();
            }
            if (!answer->done.load()) {
                break; // the case ended first; a wait still running is not counted
            }
            const qint64 wall_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted)
                    .count();
            const qint64 ms = std::max<qint64>(0, (answer->own_ns - posted_own_ns) / 1000000);
            _max_wall_ms = std::max<qint64>(_max_wall_ms, wall_ms);
            _max_stall_ms = std::max<qint64>(_max_stall_ms, ms);
            if (ms > _long_stall_ms) {
                std::lock_guard lock(_mutex);
                _long_stalls.push_back(ms);
            }
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void sample() {
        if (++_samples % 10 == 0) {
            _peak_kb = std::max(_peak_kb.load(), rss_kb());
        }
    }

    std::thread _thread;
    std::atomic<bool> _stop{false};
    const qint64 _long_stall_ms;
    const long _start_kb;
    std::atomic<long> _peak_kb;
    const int _ui_thread;
    std::atomic<qint64> _max_stall_ms{0};
    std::atomic<qint64> _max_wall_ms{0};
    mutable std::mutex _mutex;
    std::vector<qint64> _long_stalls;
    unsigned _samples = 0;
};

/// A server state listing `count` trackers with a position each.
sockaddr_in loopback(int port) {
    std::error_code ec;
    return core::resolve_ipv4("127.0.0.1", static_cast<std::uint16_t>(port), ec).front();
}

JsonValue big_state(int count, const std::string& owner = {}) {
    JsonValue msg = JsonValue::object();
    msg["type"] = "server_state";
    msg["remote_enabled"] = true;
    JsonValue trackers = JsonValue::array();
    JsonValue positions = JsonValue::object();
    for (int i = 0; i < count; ++i) {
        const std::string name = QStringLiteral("Spot %1").arg(i).toStdString();
        trackers.push_back(name);
        positions.get_ref<JsonValue::object_t&>().emplace_back(name, JsonValue{0.5, 0.5});
    }
    msg["trackers"] = std::move(trackers);
    msg["tracker_positions"] = std::move(positions);
    if (!owner.empty()) {
        msg["tracker_locks"] = JsonValue{{"Spot 0", owner}};
    }
    return msg;
}

} // namespace

class TestHostilePeers : public QObject {
    Q_OBJECT

    TempUserHome _home;
    std::unique_ptr<ui::ClientWorkspace> _ws;
    QString _log_file;
    std::unique_ptr<TrackingServerPeer> _server;
    std::unique_ptr<Probe> _probe;
    qint64 _log_size_before = 0;

    ui::ClientConnectionBridge* conn() const { return _ws->connection_bridge(); }
    ui::ClientCanvasBridge* canvas() const { return _ws->canvas_bridge(); }

    qint64 log_size() const { return QFileInfo(_log_file).size(); }

    void start_server(int receive_buffer_bytes = 0) {
        TrackingServerPeer::Options options;
        options.port = remote::protocol::CONTROL_PORT;
        options.receive_buffer_bytes = receive_buffer_bytes;
        _server = std::make_unique<TrackingServerPeer>(options);
        _server->accept_logins();
    }
    bool log_in() {
        conn()->setHost(QStringLiteral("127.0.0.1"));
        conn()->setPassword(QStringLiteral("secret"));
        conn()->setOperatorName(QStringLiteral("Ada"));
        conn()->connectToSystem();
        return wait_until(
            [&] { return conn()->authenticated() && _server->last_message("video_subscribe"); },
            5000);
    }
    /// The UDP port the client subscribed its video to; 0 without one.
    int subscribed_video_port() const {
        const auto subscribe = _server->last_message("video_subscribe");
        return subscribe ? core::to_int(subscribe->at("udp_port")).value_or(0) : 0;
    }
    /// Sends `lines` from a thread of its own: the test server's commands
    /// wait until the bytes are out, and a long line waits for the client to
    /// read it, which must not count as a stall of the interface thread.
    void send_in_background(QList<QByteArray> lines) {
        std::atomic<bool> done{false};
        std::atomic<bool> ok{true};
        std::thread sender([&] {
            for (const QByteArray& line : lines) {
                ok = ok && _server->send_raw(line);
            }
            done = true;
        });
        const bool finished = wait_until([&] { return done.load(); }, 60000);
        sender.join();
        QVERIFY(finished);
        QVERIFY(ok);
    }
    /// Starts measuring a case; stalls over `long_stall_ms` are listed.
    void begin(qint64 long_stall_ms = STALL_LIMIT_MS) {
        _log_size_before = log_size();
        _probe = std::make_unique<Probe>(long_stall_ms);
    }
    /// Stops measuring, prints the figures and checks the bounds.
    void end(const char* name, qint64 stall_limit_ms, int allowed_long_stalls, qint64 log_limit_kb,
             qint64 memory_limit_mb = MEMORY_LIMIT_MB) {
        QTest::qWait(300); // a last event round-trip after the case
        _probe->finish();
        const qint64 log_kb = (log_size() - _log_size_before) / 1024;
        const auto long_stalls = _probe->long_stalls();
        QString stalls;
        for (const qint64 ms : long_stalls) {
            stalls += QStringLiteral(" %1").arg(ms);
        }
        // Qt's messages go to the program's log here: the figures go straight
        // to the test's output.
        std::printf("HOSTILE %s: max stall %lld ms (wall clock %lld ms), stalls over %lld ms:%s; "
                    "memory growth %lld MB; log growth %lld KB\n",
                    name, _probe->max_stall_ms(), _probe->max_wall_ms(), _probe->long_stall_ms(),
                    long_stalls.empty() ? " none" : qPrintable(stalls), _probe->growth_mb(),
                    log_kb);
        std::fflush(stdout);
        QVERIFY2(_probe->max_stall_ms() <= stall_limit_ms, name);
        QVERIFY2(long_stalls.size() <= std::size_t(allowed_long_stalls), name);
        QVERIFY2(SANITIZED || _probe->growth_mb() < memory_limit_mb, name);
        QVERIFY2(log_kb < log_limit_kb, name);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_home.isValid());
        QApplication::setApplicationName(QStringLiteral("Spotwarden Client"));
        QApplication::setOrganizationName(QStringLiteral("Spotwarden"));
        // The program's logging, file and Qt's messages included; the console
        // is left out so that a flood does not fill the test's output.
        log_config::setup_logging(false);
        _log_file = log_config::get_log_file().value_or(QString());
        QVERIFY(!_log_file.isEmpty());
        const auto all = logging::sinks();
        logging::clear_sinks();
        for (const auto& sink : all) {
            if (dynamic_cast<logging::FileSink*>(sink.get())) {
                logging::add_sink(sink);
            }
        }
        ui::registry::setup();
        // Another socket may hold the fixed discovery port for a moment.
        testing::wait_for_udp_port(remote::protocol::DISCOVERY_PORT);
        _ws = std::make_unique<ui::ClientWorkspace>(qApp);
        QVERIFY(testing::show_main_window(*_ws) != nullptr);
    }

    void cleanup() {
        _probe.reset();
        if (_ws) {
            conn()->disconnectFromSystem();
        }
        _server.reset();
    }

    void cleanupTestCase() {
        if (_ws) {
            _ws->shutdown();
        }
        _ws.reset();
    }

    void oversizedServerState() {
        start_server();
        QVERIFY(log_in());
        // First the yardstick: a state as large as the client keeps, of
        // other names, three times over, as a real server might send it.
        // Its merge is work the interface thread must do; on a busy machine
        // that work is slower, and the hostile state is held to it.
        const auto max_kept = int(remote::protocol::MAX_STATE_TRACKERS);
        JsonValue benign = big_state(max_kept);
        benign["trackers"][0] = "Yardstick";
        const QByteArray benign_line = TrackingServerPeer::line(benign);
        // Each state three times over; then the window has its first
        // tracker, and a second more for any stall that follows.
        const auto deliver_three_times = [&](const QByteArray& state, const QString& first) {
            send_in_background({state, state, state});
            const bool shown = wait_until(
                [&] {
                    return !canvas()->trackerOptions().isEmpty() &&
                           canvas()->trackerOptions().first() == first;
                },
                60000);
            QTest::qWait(1000);
            return shown;
        };
        _probe = std::make_unique<Probe>(STALL_LIMIT_MS);
        QVERIFY(deliver_three_times(benign_line, QStringLiteral("Yardstick")));
        _probe->finish();
        const qint64 benign_stall_ms = _probe->max_stall_ms();
        std::printf("HOSTILE oversized server state: %d trackers, a real state's size: max stall "
                    "%lld ms (wall clock %lld ms)\n",
                    max_kept, benign_stall_ms, _probe->max_wall_ms());

        // 100 000 trackers (or as many as HOSTILE_TRACKERS says), three
        // times over: what the client keeps of them costs no more than the
        // yardstick, by a margin of two (one event may wait out two merges),
        // and within the general bound in any case.
        const int count = qEnvironmentVariableIsSet("HOSTILE_TRACKERS")
                              ? qEnvironmentVariableIntValue("HOSTILE_TRACKERS")
                              : 100000;
        const QByteArray line = TrackingServerPeer::line(big_state(count));
        const qint64 limit_ms = std::max(STALL_LIMIT_MS, 2 * benign_stall_ms);
        begin(limit_ms);
        QVERIFY(deliver_three_times(line, QStringLiteral("Spot 0")));
        end("oversized server state", limit_ms, 0, 64);
        QCOMPARE(canvas()->trackerOptions().size(),
                 std::min<qsizetype>(count, remote::protocol::MAX_STATE_TRACKERS));
        QCOMPARE(canvas()->trackerOptions().first(), QStringLiteral("Spot 0"));
        QVERIFY(conn()->authenticated());
    }

    void longTexts() {
        start_server();
        QVERIFY(log_in());
        const std::string ten_mb(10'000'000, 'w');
        // A lock owner, a tracker name, an error message and a server
        // version of 10 MB each; the line limit is 16 MiB.
        JsonValue named = big_state(1);
        named["trackers"].push_back(ten_mb);
        const QString text = QString::fromStdString(ten_mb);
        QList<QByteArray> lines{
            TrackingServerPeer::line(big_state(3, ten_mb)),
            TrackingServerPeer::line(named),
            TrackingServerPeer::error_line(text, QStringLiteral("tracker_locked")),
            TrackingServerPeer::line(JsonValue{{"type", "hello"}, {"protocol_version", ten_mb}}),
            TrackingServerPeer::line(
                JsonValue{{"type", "hello"}, {"app_version", "1.0." + ten_mb}}),
            TrackingServerPeer::line(JsonValue{
                {"type", "server_state"}, {"trackers", {"A"}}, {"tracker_rises", {{"A", ten_mb}}}}),
            TrackingServerPeer::error_line(text, QStringLiteral("x")),
        };
        begin(); // the test's own lines are made before it measures
        send_in_background(std::move(lines));
        QVERIFY(wait_until([&] { return conn()->statusText().size() > 100; }, 60000));
        QTest::qWait(1000);
        end("long texts", STALL_LIMIT_MS, 0, 64);
        // Every text is bounded far beyond a real one; the window elides.
        const auto bound = qsizetype(remote::protocol::MAX_SERVER_TEXT_CHARS);
        QVERIFY(conn()->statusText().size() <= bound);
        QVERIFY(canvas()->statusText().size() <= bound + 32);
        for (const QString& option : canvas()->trackerOptions()) {
            QVERIFY(option.size() <= 2 * bound + 16);
        }
        QVERIFY(conn()->authenticated());
    }

    void serverThatStopsReading() {
        start_server(4096);
        QVERIFY(log_in());
        QVERIFY(_server->send_raw(TrackingServerPeer::line(big_state(2))));
        QVERIFY(wait_until([&] { return canvas()->trackerOptions().size() == 2; }));
        canvas()->selectTrackerIndex(0);
        QVERIFY(wait_until([&] { return canvas()->trackersInteractive(); }));
        _server->set_reading(false);
        begin();
        // The operator drags on: the first stalled write gives up after 2 s,
        // the connection ends and the client reconnects.
        canvas()->startTrackerDrag(canvas()->selectedTrackerName());
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (conn()->authenticated() && Clock::now() < deadline) {
            for (int i = 0; i < 500 && conn()->authenticated(); ++i) {
                canvas()->updateTrackerDrag(canvas()->selectedTrackerName(), (i % 100) / 100.0,
                                            0.5);
            }
            QTest::qWait(5);
        }
        QVERIFY(!conn()->authenticated());
        _server->set_reading(true);
        QVERIFY(wait_until([&] { return conn()->authenticated(); }, 10000));
        end("server that stops reading", TIMEOUT_STALL_LIMIT_MS, 1, 64);
    }

    void halfOpenServer() {
        // A listening socket whose queue is full: the system answers no
        // further connection attempt, as with a server host that went away.
        core::Socket listener = core::Socket::tcp();
        listener.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
        testing::bind_waiting(
            QStringLiteral("TCP 127.0.0.1 port %1").arg(remote::protocol::CONTROL_PORT),
            testing::FIXED_PORT_WAIT,
            [&] { listener.bind("127.0.0.1", remote::protocol::CONTROL_PORT); });
        QCOMPARE(::listen(listener.fd(), 0), 0);
        std::vector<core::Socket> fillers;
        for (int i = 0; i < 3; ++i) {
            fillers.push_back(core::Socket::tcp());
            ::fcntl(fillers.back().fd(), F_SETFL, O_NONBLOCK);
            const sockaddr_in address = loopback(remote::protocol::CONTROL_PORT);
            (void)::connect(fillers.back().fd(), reinterpret_cast<const sockaddr*>(&address),
                            sizeof(sockaddr_in));
        }
        QTest::qWait(100);
        begin();
        conn()->setHost(QStringLiteral("127.0.0.1"));
        conn()->setOperatorName(QStringLiteral("Ada"));
        conn()->connectToSystem();
        QVERIFY(wait_until([&] { return !conn()->errorText().isEmpty(); }, 5000));
        const QString error = conn()->errorText();
        // The port comes free again, a working server takes it; the operator
        // connects again.
        fillers.clear();
        listener.close();
        start_server();
        QVERIFY(log_in());
        end("half-open server", TIMEOUT_STALL_LIMIT_MS, 1, 64);
        QVERIFY2(error.startsWith(QStringLiteral("Connect failed")), qPrintable(error));
    }

    void badDatagramFlood() {
        start_server();
        QVERIFY(log_in());
        const int port = subscribed_video_port();
        QVERIFY(port > 0);
        begin();
        std::atomic<long> sent{0};
        std::thread flood([port, &sent] {
            core::Socket sock = core::Socket::udp();
            const sockaddr_in to = loopback(port);
            std::mt19937 rng(7);
            const QByteArray payload(1400, 'j');
            const QByteArray tiny(1, 'j');
            const QByteArray broken_jpeg =
                QByteArray::fromHex("ffd8ffdb004300") + QByteArray(200, '\x11');
            const auto stop = Clock::now() + std::chrono::seconds(3);
            std::uint32_t frame = 0;
            while (Clock::now() < stop) {
                QByteArray d;
                switch (rng() % 8) {
                case 0: // too short
                    d = QByteArray("SWV1", 4);
                    break;
                case 1: // wrong magic
                    d = QByteArray("XXXX00000000") + payload;
                    break;
                case 2: // a chunk count of 0
                    d = client_app::video_datagram::make(frame++, 0, 1, payload);
                    d[10] = d[11] = 0;
                    break;
                case 3: // an index beyond the count
                    d = client_app::video_datagram::make(frame++, 0, 1, payload);
                    d[9] = 5;
                    break;
                case 4: // frames that never complete, of large chunks
                    d = client_app::video_datagram::make(rng() % 16, std::uint16_t(rng() % 60000),
                                                         60000, payload);
                    break;
                case 5: // and of one-byte chunks, where the bookkeeping weighs most
                    d = client_app::video_datagram::make(rng() % 8, std::uint16_t(rng() % 60000),
                                                         60000, tiny);
                    break;
                case 6: // a whole frame that is no picture
                    d = client_app::video_datagram::make(frame++, 0, 1, payload);
                    break;
                default: // a picture's start, then nonsense: the image reader warns
                    d = client_app::video_datagram::make(frame++, 0, 1, broken_jpeg);
                    break;
                }
                (void)sock.send_to(d.constData(), std::size_t(d.size()), to);
                ++sent;
            }
        });
        const auto until = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < until) {
            QTest::qWait(50);
        }
        flood.join();
        std::printf("HOSTILE bad datagram flood: %ld datagrams sent\n", sent.load());
        end("bad datagram flood", STALL_LIMIT_MS, 0, 4 * 64 + 16);
        QVERIFY(conn()->authenticated());
    }

    // Frames that would cost a decoder seconds (thousands of progressive
    // scans, CMYK or grey, huge declared sizes, no picture at all) between
    // good frames: the picture keeps moving, and once the operator
    // disconnects the process goes idle within a second.
    void costlyVideoFrames() {
        using namespace spotwarden::testing;
        const QSize hd(1920, 1080);
        const QList<QByteArray> hostile{
            // Seconds of decoding were it not refused for its scans; sent
            // first, while the receiver is idle and takes all of it.
            with_scan_count(encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Cmyk, true)), 12000),
            empty_jpeg(),
            with_declared_size(
                encode_noisy_jpeg(QSize(16, 16), jpeg_recipe(JpegColour::Cmyk, false)), 9000, 9000),
            with_scan_count(encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Grey, true)), 490),
            with_scan_count(encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Cmyk, true)), 3000),
            // Decoded: a picture of the largest size, its coefficients all
            // held at once.
            with_declared_size(
                encode_noisy_jpeg(QSize(16, 16), jpeg_recipe(JpegColour::Grey, true)), 8192, 4096),
            // Within every count, and still tens of milliseconds of work.
            with_scan_count(
                encode_flat_jpeg(QSize(2560, 1440), jpeg_recipe(JpegColour::Grey, true)), 100),
        };
        const QByteArray good = make_test_jpeg(640, 360, 3);
        start_server();
        QVERIFY(log_in());
        const int port = subscribed_video_port();
        QVERIFY(port > 0);
        auto* receiver = canvas()->findChild<client_app::UdpVideoReceiver*>();
        QVERIFY(receiver != nullptr);
        // When each good frame came out of the receive thread, on the wall
        // clock and on that thread's own clock (without its waits for a
        // processor): a costly frame holds up the pictures by its processor
        // time, a busy machine only by waiting.
        std::mutex shown_lock;
        std::vector<std::pair<Clock::time_point, std::int64_t>> shown;
        std::atomic<int> receive_thread{0};
        const auto watch = connect(
            receiver, &client_app::UdpVideoReceiver::frame_available, receiver,
            [&](const QImage&) {
                receive_thread = current_thread_id();
                const std::int64_t own_ns = own_time_ns(receive_thread);
                std::lock_guard lock(shown_lock);
                shown.emplace_back(Clock::now(), own_ns);
            },
            Qt::DirectConnection);
        // The gap still open: the receive thread's own time since it showed
        // its last good frame.
        const auto open_gap_ms = [&]() -> qint64 {
            std::lock_guard lock(shown_lock);
            return shown.empty() ? 0
                                 : (own_time_ns(receive_thread) - shown.back().second) / 1000000;
        };
        begin();
        std::atomic<long> sent{0};
        std::atomic<bool> hostile_sent{false};
        std::atomic<bool> stop{false};
        std::size_t shown_before_end = 0;
        std::thread flood([&] {
            core::Socket sock = core::Socket::udp();
            const sockaddr_in to = loopback(port);
            const auto send = [&](std::uint32_t id, const QByteArray& jpeg) {
                for (const QByteArray& d : VideoSender::cut(id, jpeg, 1400)) {
                    (void)sock.send_to(d.constData(), std::size_t(d.size()), to);
                }
            };
            // For 3 s a good frame every 40 ms, a hostile one after every
            // sixth; then good frames only, until the test has seen one.
            const auto started = Clock::now();
            std::uint32_t id = 0;
            for (int i = 0; !stop; ++i) {
                send(++id, good);
                if (!hostile_sent && Clock::now() >= started + std::chrono::seconds(3)) {
                    std::lock_guard lock(shown_lock);
                    shown_before_end = shown.size();
                    hostile_sent = true;
                }
                if (!hostile_sent && i % 6 == 5) {
                    send(++id, hostile.at((i / 6) % hostile.size()));
                    ++sent;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
        // The pictures move on after the last hostile frame; a gap that grows
        // past the bound meanwhile ends the wait (the decode holding them up
        // may take much longer).
        constexpr qint64 PICTURE_GAP_LIMIT_MS = 1000;
        qint64 open_gap = 0;
        const bool moved_on = wait_until(
            [&] {
                open_gap = std::max(open_gap, open_gap_ms());
                std::lock_guard lock(shown_lock);
                return hostile_sent && shown.size() > shown_before_end;
            },
            60000);
        stop = true;
        flood.join();
        disconnect(watch);
        qint64 longest_gap_ms = moved_on ? 0 : open_gap;
        qint64 longest_wall_gap_ms = 0;
        std::size_t frames = 0;
        std::unique_lock lock(shown_lock);
        for (std::size_t i = 1; i < shown.size(); ++i) {
            longest_gap_ms =
                std::max<qint64>(longest_gap_ms, (shown[i].second - shown[i - 1].second) / 1000000);
            longest_wall_gap_ms = std::max<qint64>(
                longest_wall_gap_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         shown[i].first - shown[i - 1].first)
                                         .count());
        }
        frames = shown.size();
        lock.unlock();
        std::printf("HOSTILE costly video frames: %ld sent, %zu good frames shown, longest gap "
                    "%lld ms (wall clock %lld ms)%s, %llu refused\n",
                    sent.load(), frames, longest_gap_ms, longest_wall_gap_ms,
                    moved_on ? "" : ", the pictures stopped",
                    static_cast<unsigned long long>(receiver->refused_frame_count()));
        // The decoder may take the coefficients of any picture within its
        // size bound, as the 8192x4096 progressive frame's 64 MiB, for the
        // length of one decode.
        end("costly video frames", STALL_LIMIT_MS, 0, 64, MEMORY_LIMIT_MB + 64);
        QVERIFY(frames > 10);
        QVERIFY2(longest_gap_ms < PICTURE_GAP_LIMIT_MS,
                 qPrintable(QString::number(longest_gap_ms)));
        QVERIFY(receiver->refused_frame_count() > 0);

        // Disconnect right after the flood's costliest frame: a second later
        // the process is idle.
        const int threads_connected = thread_count();
        std::thread last([&] {
            core::Socket sock = core::Socket::udp();
            for (const QByteArray& d : VideoSender::cut(999999, hostile.back(), 1400)) {
                (void)sock.send_to(d.constData(), std::size_t(d.size()), loopback(port));
            }
        });
        last.join();
        QTest::qWait(50);
        conn()->disconnectFromSystem();
        QTest::qWait(1000);
        const double cpu_from = process_cpu_seconds();
        QTest::qWait(500);
        const double busy = process_cpu_seconds() - cpu_from;
        std::printf("HOSTILE costly video frames: after disconnecting, %.0f ms of CPU in 500 ms, "
                    "%d threads (%d while connected)\n",
                    busy * 1e3, thread_count(), threads_connected);
        QVERIFY2(busy < 0.1, qPrintable(QString::number(busy)));
        QVERIFY(thread_count() < threads_connected);
    }

    void advertFlood() {
        // Adverts of 100 000 distinct servers on the discovery port, over and
        // over for three seconds.
        conn()->setHost(QString());
        qsizetype most_listed = 0;
        const auto watch =
            connect(conn(), &ui::ClientConnectionBridge::discoveredSystemsChanged, this, [&] {
                most_listed = std::max(most_listed, conn()->discoveredSystems().size());
            });
        begin();
        std::atomic<long> sent{0};
        std::thread flood([&sent] {
            core::Socket sock = core::Socket::udp();
            const sockaddr_in to = loopback(remote::protocol::DISCOVERY_PORT);
            const auto stop = Clock::now() + std::chrono::seconds(3);
            for (int i = 0; Clock::now() < stop; i = (i + 1) % 100000) {
                const JsonValue advert{{"magic", remote::protocol::DISCOVERY_MAGIC},
                                       {"host", QStringLiteral("10.%1.%2.%3")
                                                    .arg(i >> 16)
                                                    .arg((i >> 8) & 255)
                                                    .arg(i & 255)
                                                    .toStdString()},
                                       {"name", "Server " + std::to_string(i)},
                                       {"control_port", 43992}};
                const QByteArray bytes = remote::protocol::encode_json(advert);
                (void)sock.send_to(bytes.constData(), std::size_t(bytes.size()), to);
                ++sent;
            }
        });
        const auto until = Clock::now() + std::chrono::milliseconds(3500);
        while (Clock::now() < until) {
            QTest::qWait(50);
        }
        flood.join();
        disconnect(watch);
        std::printf("HOSTILE advert flood: %ld adverts sent, at most %lld servers listed\n",
                    sent.load(), static_cast<long long>(most_listed));
        end("advert flood", STALL_LIMIT_MS, 0, 64);
        QVERIFY(most_listed > 0);
        QVERIFY2(most_listed <= 256, qPrintable(QString::number(most_listed)));
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    return spotwarden::testing::run_guarded<TestHostilePeers>(argc, argv);
}

#include "test_hostile_peers.moc"
