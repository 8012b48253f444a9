// RemoteClientSession against the test tracking server on 127.0.0.1
// (ephemeral ports; the session takes the port as an argument).

#include "client_app/session.h"
#include "core/platform_socket.h"
#include "remote/protocol.h"
#include "support/log_capture.h"
#include "support/session_test_access.h"
#include "support/signal_recorder.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"
#include "support/wait_until.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <netdb.h>

#include <atomic>
#include <new>
#include <thread>

using spotwarden::client_app::RemoteClientSession;
using spotwarden::client_app::testing::SessionTestAccess;
using spotwarden::testing::LogCapture;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::TrackingServerPeer;
using spotwarden::testing::wait_until;
namespace core = spotwarden::core;
namespace protocol = spotwarden::remote::protocol;

namespace {

const QByteArray HELLO_LINE = "{\"type\":\"hello\",\"role\":\"client\",\"protocol_version\":2,"
                              "\"app_version\":\"1.0.0\"}\n";
const QByteArray LIST_LINE = "{\"type\":\"list_trackers\"}\n";

/// A session and a server, with all the session's signals recorded in order
/// (from every thread).
struct Rig {
    TrackingServerPeer server;
    RemoteClientSession session;
    SignalRecorder rec;
    explicit Rig(TrackingServerPeer::Options options = {}) : server(options) {
        rec.watch(&session, QStringLiteral("s"));
    }
    /// Connects and waits until the server has accepted this connection.
    bool connect(const QString& password = {}, const QString& op = {}) {
        const int before = server.connection_count();
        return session.connect_to_server(QStringLiteral("127.0.0.1"), server.port(), 2.0, password,
                                         op) &&
               server.wait_for_connections(before + 1);
    }
    bool log_in() {
        server.accept_logins();
        return connect() && wait_until([&] { return session.is_authenticated(); });
    }
    QStringList names() const { return rec.names(); }
};

TrackingServerPeer::Options slow_reader() {
    TrackingServerPeer::Options o;
    o.receive_buffer_bytes = 4096; // the server takes little before its window closes
    return o;
}

/// Waits (without handling events, so that what the session's reader emits
/// stays on its way to this thread) until `done` holds; false after 3 s.
template <typename F>
bool wait_until_unprocessed(F done) {
    for (int i = 0; i < 300 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

int closed_port() {
    core::Socket s = core::Socket::tcp();
    s.bind("127.0.0.1", 0);
    return s.local_port(); // nothing listens there
}

/// True when this machine has an IPv6 loopback address to listen on.
bool has_ipv6_loopback() {
    try {
        core::Socket probe = core::Socket::open(AF_INET6, SOCK_STREAM);
        probe.bind(*core::numeric_address("::1", 0));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

/// A listener on a loopback address whose accept queue is full and never
/// drained: a further connect to it stays unanswered (its SYN is dropped)
/// until the client gives up.
struct UnansweredListener {
    core::Socket listener;
    std::vector<core::Socket> queued;
    core::SocketAddress address;
    bool full = false;
    explicit UnansweredListener(const char* host = "127.0.0.1")
        : listener(core::Socket::open(core::numeric_address(host, 0)->family(), SOCK_STREAM)) {
        listener.bind(*core::numeric_address(host, 0));
        listener.listen(0);
        address = listener.local_socket_address();
        for (int i = 0; i < 16 && !full; ++i) {
            core::Socket c = core::Socket::open(address.family(), SOCK_STREAM);
            const std::error_code ec = c.connect(address, 0.2);
            if (!ec) {
                queued.push_back(std::move(c));
            } else {
                full = ec == std::errc::timed_out; // this one was not answered
                break;
            }
        }
    }
};

} // namespace

class TestSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connect_failures() {
        RemoteClientSession session;
        SignalRecorder rec;
        rec.watch(&session, QStringLiteral("s"));
        QVERIFY(!session.connect_to_server(QStringLiteral("   "), 1));
        QCOMPARE(rec.names(), QStringList{"s.error"});
        QCOMPARE(rec.records()[0].args, (QVariantList{"Server host is required.", QString()}));

        rec.clear();
        QVERIFY(!session.connect_to_server(QStringLiteral("127.0.0.1"), closed_port(), 1.0));
        QCOMPARE(rec.names(), QStringList{"s.error"});
        const QString text = rec.records()[0].args.at(0).toString();
        QVERIFY2(text.startsWith(QStringLiteral("Connect failed: ")) && text.size() > 16,
                 qPrintable(text));
        QCOMPARE(rec.records()[0].args.at(1).toString(), QString());
        QVERIFY(!session.is_connected());
        session.disconnect(); // never connected: nothing
        QCOMPARE(rec.count(), 1);
    }

    // The host may be an IPv6 address, bare or in brackets; the session logs
    // in over it as over IPv4.
    void ipv6_host_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("bare") << QStringLiteral("::1");
        QTest::newRow("brackets") << QStringLiteral(" [::1] ");
    }
    void ipv6_host() {
        QFETCH(QString, host);
        if (!has_ipv6_loopback()) {
            QSKIP("this machine has no IPv6 loopback address ::1");
        }
        TrackingServerPeer::Options options;
        options.address = QStringLiteral("::1");
        TrackingServerPeer server(options);
        server.accept_logins();
        RemoteClientSession session;
        QVERIFY(session.connect_to_server(host, server.port()));
        QVERIFY(session.uses_ipv6());
        QVERIFY(wait_until([&] { return session.is_authenticated(); }));
        QVERIFY(server.wait_for_lines(2));
        QCOMPARE(server.received_lines().first(), HELLO_LINE);
        session.disconnect();
        QVERIFY(!session.uses_ipv6());
    }

    // A name that does not resolve: the resolver's own description of it.
    void unresolvable_name_gives_the_resolvers_text() {
        RemoteClientSession session;
        SignalRecorder rec;
        rec.watch(&session, QStringLiteral("s"));
        // Not a valid host name: the resolver refuses it without asking DNS.
        QVERIFY(!session.connect_to_server(QStringLiteral("no such host"), 1));
        QCOMPARE(rec.names(), QStringList{"s.error"});
        QCOMPARE(rec.records()[0].args,
                 (QVariantList{QStringLiteral("Connect failed: ") +
                                   QString::fromLocal8Bit(gai_strerror(EAI_NONAME)),
                               QString()}));
    }

    // Each resolved address is tried in the resolver's order with a time-out
    // of its own, and the name resolution has none: a name whose first
    // address never answers (::1 where this machine has it) connects to its
    // second after about one time-out; a slow resolver is waited for.
    void each_address_has_its_own_time_out_data() {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<int>("min_ms");
        QTest::addColumn<int>("max_ms");
        QTest::newRow("unanswered, then a server") << "unanswered first" << true << 900 << 1800;
        QTest::newRow("slow resolver, then a server") << "slow resolver" << true << 2400 << 3300;
        QTest::newRow("two unanswered") << "both unanswered" << false << 1800 << 2700;
    }
    void each_address_has_its_own_time_out() {
        QFETCH(QString, case_);
        QFETCH(bool, connects);
        QFETCH(int, min_ms);
        QFETCH(int, max_ms);
        const char* silent_host = has_ipv6_loopback() ? "::1" : "127.0.0.1";
        UnansweredListener first(silent_host);
        UnansweredListener second;
        if (!first.full || !second.full) {
            QSKIP("could not fill a listener's accept queue on this machine");
        }
        TrackingServerPeer server;
        std::vector<core::SocketAddress> addresses{first.address};
        if (case_ == QLatin1String("slow resolver")) {
            addresses = {*core::numeric_address("127.0.0.1", server.port())};
        } else if (case_ == QLatin1String("both unanswered")) {
            addresses.push_back(second.address);
        } else {
            addresses.push_back(*core::numeric_address("127.0.0.1", server.port()));
        }
        RemoteClientSession session;
        SignalRecorder rec;
        rec.watch(&session, QStringLiteral("s"));
        auto calls = std::make_shared<std::atomic<int>>(0);
        const bool slow = case_ == QLatin1String("slow resolver");
        SessionTestAccess::set_resolver(
            session, [=](const std::string& host, std::uint16_t, std::string&) {
                ++*calls;
                if (slow) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                }
                return host == "stage.example" ? addresses : std::vector<core::SocketAddress>{};
            });
        QElapsedTimer t;
        t.start();
        const bool ok = session.connect_to_server(QStringLiteral("stage.example"), 43992, 1.0);
        const qint64 took = t.elapsed();
        QCOMPARE(ok, connects);
        QVERIFY2(took >= min_ms && took <= max_ms, qPrintable(QString::number(took)));
        QCOMPARE(calls->load(), 1);
        if (connects) {
            QVERIFY(server.wait_for_connections(1));
            QCOMPARE(rec.names(), QStringList{"s.connected_changed"});
        } else {
            QCOMPARE(rec.names(), QStringList{"s.error"});
            QCOMPARE(rec.records()[0].args,
                     (QVariantList{QStringLiteral("Connect failed: timed out"), QString()}));
        }
    }

    // What the reader finds while connect_to_server still runs (the server's
    // refusal on accept, or the end of the stream) belongs to the connection
    // that call made: the call returns true, and the refusal and the end
    // reach the receivers afterwards, in order, without a failed send.
    void end_during_connect_is_reported_as_this_connections_own_data() {
        QTest::addColumn<QByteArray>("greeting");
        QTest::addColumn<bool>("close");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QVariantList>("error");
        QTest::newRow("incompatible hello")
            << TrackingServerPeer::hello_line(QStringLiteral("2.3.0")) << false
            << QStringList{"s.error", "s.connected_changed"}
            << QVariantList{protocol::version_mismatch_message("1.0.0", "2.3.0"),
                            "version_mismatch"};
        QTest::newRow("error, then the server closes")
            << TrackingServerPeer::error_line(QStringLiteral("go away"),
                                              QStringLiteral("auth_required"))
            << true << QStringList{"s.error", "s.connected_changed"}
            << QVariantList{"go away", "auth_required"};
        QTest::newRow("the server closes")
            << QByteArray() << true << QStringList{"s.connected_changed"} << QVariantList{};
    }
    void end_during_connect_is_reported_as_this_connections_own() {
        QFETCH(QByteArray, greeting);
        QFETCH(bool, close);
        QFETCH(QStringList, after);
        QFETCH(QVariantList, error);
        Rig rig;
        rig.server.greet_with(greeting.isEmpty() ? QList<QByteArray>{}
                                                 : QList<QByteArray>{greeting});
        connect(
            &rig.session, &RemoteClientSession::connected_changed, this,
            [&](bool up) {
                if (!up) {
                    return;
                }
                QVERIFY(wait_until_unprocessed([&] { return rig.server.connection_count() == 1; }));
                if (close) {
                    rig.server.close_connection();
                }
                // The reader ends the connection before the log-in is sent.
                QVERIFY(wait_until_unprocessed([&] { return !rig.session.is_connected(); }));
            },
            Qt::DirectConnection);
        QVERIFY(rig.session.connect_to_server(QStringLiteral("127.0.0.1"), rig.server.port()));
        QCOMPARE(rig.names(), QStringList{"s.connected_changed"});
        QVERIFY(wait_until([&] { return rig.rec.count() == 1 + after.size(); }));
        QTest::qWait(30);
        QCOMPARE(rig.names().mid(1), after);
        if (!error.isEmpty()) {
            QCOMPARE(rig.rec.records()[1].args, error);
        }
        QCOMPARE(rig.rec.records().back().args, QVariantList{false});
    }

    // What an ended connection's reader emitted is handed to the receivers on
    // the session's thread. When a newer connection attempt begins before it
    // has arrived, the attempt first announces the old connection's end on
    // the caller's thread (authenticated_changed(false) only when the log-in
    // had been reported), whatever becomes of the attempt; the rest of what
    // the old reader sent is dropped, and nothing of it follows later.
    void late_signals_of_an_earlier_connection_data() {
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<QString>("again");
        QTest::addColumn<QStringList>("expected");
        const QStringList end{"s.authenticated_changed", "s.connected_changed"};
        QTest::newRow("no newer attempt: delivered")
            << true << QString() << QStringList{"s.trackers_received"} + end;
        QTest::newRow("newer attempt connects")
            << true << "connects" << end + QStringList{"s.connected_changed"};
        QTest::newRow("newer attempt refused") << true << "refused" << end + QStringList{"s.error"};
        QTest::newRow("not logged in, newer attempt refused")
            << false << "refused" << QStringList{"s.connected_changed", "s.error"};
    }
    void late_signals_of_an_earlier_connection() {
        QFETCH(bool, logged_in);
        QFETCH(QString, again);
        QFETCH(QStringList, expected);
        Rig rig;
        if (logged_in) {
            QVERIFY(rig.log_in());
            QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        } else {
            QVERIFY(rig.connect());
        }
        rig.rec.clear();
        QList<QThread*> threads;
        connect(
            &rig.session, &RemoteClientSession::trackers_received, this,
            [&] { threads << QThread::currentThread(); }, Qt::DirectConnection);
        rig.server.clear_replies(); // the next log-in waits for the test
        QVERIFY(rig.server.send_tracker_list({QStringLiteral("old")}));
        rig.server.close_connection();
        // Without handling events: what the reader emits stays on its way.
        QVERIFY(wait_until_unprocessed([&] { return !rig.session.is_connected(); }));
        QCOMPARE(rig.rec.count(), 0);
        if (again == QLatin1String("connects")) {
            QVERIFY(rig.connect());
        } else if (again == QLatin1String("refused")) {
            QVERIFY(!rig.session.connect_to_server(QStringLiteral("127.0.0.1"), closed_port()));
        }
        if (!again.isEmpty()) {
            // All of it before the call returned.
            QCOMPARE(rig.names(), expected);
        }
        QTest::qWait(50);
        QCOMPARE(rig.names(), expected);
        const auto records = rig.rec.records();
        const qsizetype end = expected.lastIndexOf(QStringLiteral("s.connected_changed"));
        QCOMPARE(records[end].args, QVariantList{again == QLatin1String("connects")});
        if (logged_in) {
            QCOMPARE(records[expected.indexOf(QStringLiteral("s.authenticated_changed"))].args,
                     QVariantList{false});
        }
        QVERIFY(!rig.session.is_authenticated());
        QCOMPARE(rig.session.is_connected(), again == QLatin1String("connects"));
        if (again.isEmpty()) {
            QCOMPARE(records[0].args, QVariantList{QStringList{"old"}});
            QCOMPARE(threads, QList<QThread*>{rig.session.thread()});
        } else {
            QVERIFY(threads.isEmpty());
        }
        if (again == QLatin1String("refused")) {
            QVERIFY(records.back().args.at(0).toString().startsWith(
                QStringLiteral("Connect failed: ")));
            // The session is idle: a later disconnect has nothing to tell.
            rig.rec.clear();
            rig.session.disconnect();
            QTest::qWait(20);
            QCOMPARE(rig.rec.count(), 0);
        }
    }

    // The server's acknowledgement of the log-in is still on its way when
    // the operator disconnects: the end is reported at once, and the log-in
    // of the ended connection is not reported after it.
    void log_in_still_on_its_way_at_disconnect() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.server.send_ack());
        QVERIFY(wait_until_unprocessed([&] { return rig.session.is_authenticated(); }));
        rig.session.disconnect();
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", "s.authenticated_changed",
                                           "s.connected_changed"}));
        QTest::qWait(50);
        QCOMPARE(rig.rec.count(), 3);
        QCOMPARE(rig.rec.records()[1].args, QVariantList{false});
        QCOMPARE(rig.rec.records()[2].args, QVariantList{false});
    }

    // A host that connects by the signals' names and argument types (string
    // based, as QML and older code do) finds every signal with exactly these
    // arguments, and gets them.
    void signals_by_name() {
        const QList<QByteArray> expected{"connected_changed(bool)", "authenticated_changed(bool)",
                                         "trackers_received(QStringList)",
                                         "server_state_received(QVariantMap)",
                                         "error(QString,QString)"};
        const QMetaObject& mo = RemoteClientSession::staticMetaObject;
        QList<QByteArray> declared;
        for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
            if (mo.method(i).methodType() == QMetaMethod::Signal) {
                declared << mo.method(i).methodSignature();
            }
        }
        QCOMPARE(declared, expected);

        Rig rig;
        QSignalSpy connected(&rig.session, SIGNAL(connected_changed(bool)));
        QSignalSpy authenticated(&rig.session, SIGNAL(authenticated_changed(bool)));
        QSignalSpy trackers(&rig.session, SIGNAL(trackers_received(QStringList)));
        QSignalSpy state(&rig.session, SIGNAL(server_state_received(QVariantMap)));
        QSignalSpy error(&rig.session, SIGNAL(error(QString, QString)));
        for (const QSignalSpy* spy : {&connected, &authenticated, &trackers, &state, &error}) {
            QVERIFY(spy->isValid());
        }
        QVERIFY(rig.log_in());
        QVERIFY(rig.server.send_line(
            spotwarden::core::JsonValue{{"type", "server_state"}, {"trackers", {"A"}}}));
        QVERIFY(rig.server.send_error(QStringLiteral("locked"), QStringLiteral("tracker_locked")));
        QVERIFY(wait_until([&] { return error.count() == 1 && state.count() == 1; }));
        rig.session.disconnect();
        QCOMPARE(connected.count(), 2);
        QCOMPARE(connected.at(0), QVariantList{true});
        QCOMPARE(connected.at(1), QVariantList{false});
        QCOMPARE(authenticated.count(), 2);
        QCOMPARE(authenticated.at(0), QVariantList{true});
        QCOMPARE(trackers.count(), 1);
        QCOMPARE(trackers.at(0).at(0).toStringList(), (QStringList{"Spot 1", "Spot 2"}));
        QCOMPARE(state.at(0).size(), 1);
        QCOMPARE(state.at(0).at(0).toMap().value("trackers").toList().size(), 1);
        QCOMPARE(error.at(0), (QVariantList{"locked", "tracker_locked"}));
    }

    // A failure that escapes the reader (here a failed allocation, thrown by
    // the test's hook) ends the connection as a read failure does.
    void failure_escaping_the_reader_ends_the_connection() {
        Rig rig;
        SessionTestAccess::set_line_hook(rig.session, [](QByteArrayView line) {
            if (line.contains("boom")) {
                throw std::bad_alloc();
            }
        });
        QVERIFY(rig.log_in());
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        rig.rec.clear();
        QVERIFY(rig.server.send_tracker_list({QStringLiteral("boom")}));
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        QCOMPARE(rig.names(),
                 (QStringList{"s.error", "s.authenticated_changed", "s.connected_changed"}));
        const QString text = rig.rec.records()[0].args.at(0).toString();
        QVERIFY2(text.startsWith(QStringLiteral("Read failed: ")) && text.size() > 13,
                 qPrintable(text));
        QVERIFY(!rig.session.is_connected());
        QVERIFY(rig.server.wait_for_peer_close());
    }

    void log_in_lines_and_order() {
        Rig rig;
        int received_at_signal = -1;
        connect(
            &rig.session, &RemoteClientSession::connected_changed, this,
            [&](bool up) {
                if (up) {
                    // Anything written before this signal would reach the
                    // server meanwhile.
                    QTest::qSleep(50);
                    received_at_signal = int(rig.server.received_lines().size());
                }
            },
            Qt::DirectConnection);
        QVERIFY(rig.session.connect_to_server(QStringLiteral("localhost"), rig.server.port(), 2.0,
                                              QStringLiteral("pw \u00eb"),
                                              QStringLiteral("  Anna ")));
        QCOMPARE(received_at_signal, 0);
        QCOMPARE(rig.names(), QStringList{"s.connected_changed"});
        QVERIFY(rig.session.is_connected());
        QVERIFY(!rig.session.is_authenticated());
        QVERIFY(rig.server.wait_for_lines(2));
        QCOMPARE(
            rig.server.received_lines(),
            (QList<QByteArray>{"{\"type\":\"hello\",\"role\":\"client\",\"protocol_version\":2,"
                               "\"app_version\":\"1.0.0\",\"password\":\"pw \\u00eb\","
                               "\"operator_name\":\"Anna\"}\n",
                               LIST_LINE}));

        // Connected already: true, nothing emitted or written, even for
        // another host.
        QVERIFY(rig.session.connect_to_server(QStringLiteral("127.0.0.2"), 1));
        QCOMPARE(rig.rec.count(), 1);
        QTest::qWait(30);
        QCOMPARE(rig.server.received_lines().size(), 2);
        QCOMPARE(rig.server.connection_count(), 1);
    }

    void commands_are_written_only_while_connected() {
        Rig rig;
        rig.session.select_tracker(QStringLiteral("A"));
        rig.session.send_tracker_rise(1);
        QCOMPARE(rig.rec.count(), 0);
        QVERIFY(rig.connect());
        // Not logged in yet: written all the same.
        rig.session.select_tracker(QStringLiteral(" A "));
        rig.session.send_tracker_move(0.25, 2);
        rig.session.send_tracker_rise(-3);
        rig.session.set_video_subscribe(5000, true, QStringLiteral("  "));
        rig.session.set_video_subscribe(-5, false);
        QVERIFY(rig.server.wait_for_lines(7));
        QCOMPARE(rig.server.received_lines(),
                 (QList<QByteArray>{
                     HELLO_LINE, LIST_LINE, "{\"type\":\"select_tracker\",\"tracker\":\"A\"}\n",
                     "{\"type\":\"tracker_move\",\"nx\":0.25,\"ny\":2.0}\n",
                     "{\"type\":\"tracker_rise\",\"delta\":-3}\n",
                     "{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":5000}\n",
                     "{\"type\":\"video_subscribe\",\"enabled\":false,\"udp_port\":0}\n"}));
        rig.session.disconnect();
        rig.session.select_tracker(QStringLiteral("B"));
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", "s.connected_changed"}));
        QVERIFY(rig.server.wait_for_peer_close());
        QCOMPARE(rig.server.received_lines().size(), 7);
    }

    void ack_authenticates_once_per_connection() {
        Rig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.server.send_ack(QStringLiteral("tracker_list")));
        QVERIFY(rig.server.send_ack(QStringLiteral(" HELLO ")));
        QVERIFY(rig.server.send_ack(QStringLiteral("hello")));
        QVERIFY(rig.server.send_raw("{\"type\":\"error\"}\n")); // marks the end
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        QCOMPARE(rig.names(),
                 (QStringList{"s.connected_changed", "s.authenticated_changed", "s.error"}));
        QVERIFY(rig.session.is_authenticated());

        // A requested disconnect: both false signals before it returns, no error.
        rig.rec.clear();
        rig.session.disconnect();
        QCOMPARE(rig.names(), (QStringList{"s.authenticated_changed", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[0].args, QVariantList{false});
        QVERIFY(!rig.session.is_connected());
        rig.session.disconnect();
        QTest::qWait(30);
        QCOMPARE(rig.rec.count(), 2);

        // After a reconnect the ack counts again.
        rig.rec.clear();
        QVERIFY(rig.connect());
        QVERIFY(rig.server.send_ack());
        QVERIFY(wait_until([&] { return rig.rec.count() == 2; }));
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", "s.authenticated_changed"}));
    }

    // One server line each; what the session emits for it.
    void server_messages_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QVariantList>("args");
        // Empty entries of every kind name no tracker; other values give
        // their text.
        QTest::newRow("tracker_list")
            << QByteArray(
                   R"({"type":"tracker_list","trackers":[" A ","",null,"B",0,false,[],{},0.0,7,[1]]})")
            << "s.trackers_received" << QVariantList{QStringList{"A", "B", "7", "[1]"}};
        QTest::newRow("tracker_list, trackers a text")
            << QByteArray(R"({"type":"tracker_list","trackers":"A"})") << "s.trackers_received"
            << QVariantList{QStringList{}};
        QTest::newRow("tracker_list, no trackers")
            << QByteArray(R"({"type":"Tracker_List"})") << "s.trackers_received"
            << QVariantList{QStringList{}};
        QTest::newRow("error without keys") << QByteArray(R"({"type":"error"})") << "s.error"
                                            << QVariantList{"Remote host error", QString()};
        QTest::newRow("error with message and code")
            << QByteArray(R"({"type":"error","message":"Wrong password","code":"auth_failed"})")
            << "s.error" << QVariantList{"Wrong password", "auth_failed"};
        QTest::newRow("error, message null") << QByteArray(R"({"type":"error","message":null})")
                                             << "s.error" << QVariantList{QString(), QString()};
        // Entries for names the list does not hold are handed on too.
        QVariantMap state{{"type", " Server_State "},
                          {"trackers", QVariantList{"A", QVariantList{}}},
                          {"tracker_positions", QVariantMap{{"A", QVariantList{0.5, 1.0}},
                                                            {"Z", QVariantList{0.1, 0.2}}}},
                          {"tracker_locks", QVariantMap{{" A", "Ann"}, {"Q", "Bo"}}},
                          {"zones", QVariantList{}},
                          {"remote_enabled", true},
                          {"extra", QVariantMap{{"k", 1}}}};
        QTest::newRow("server_state, handed on whole")
            << QByteArray(R"({"type":" Server_State ","trackers":["A",[]],)"
                          R"("tracker_positions":{"A":[0.5,1.0],"Z":[0.1,0.2]},)"
                          R"("tracker_locks":{" A":"Ann","Q":"Bo"},"zones":[],)"
                          R"("remote_enabled":true,"extra":{"k":1}})")
            << "s.server_state_received" << QVariantList{state};
    }
    void server_messages() {
        QFETCH(QByteArray, line);
        QFETCH(QString, signal);
        QFETCH(QVariantList, args);
        Rig rig;
        QVERIFY(rig.connect());
        // Lines that are skipped, then the line under test, with CR LF.
        QVERIFY(rig.server.send_raw("[1,2]\nnot json\n\n{\"type\":\"no_such_type\"}\n" + line +
                                    "\r\n"));
        QVERIFY(wait_until([&] { return rig.rec.count() == 2; }));
        QTest::qWait(20);
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", signal}));
        QCOMPARE(rig.rec.records()[1].args, args);
        QVERIFY(rig.session.is_connected());
    }

    void server_hello_versions() {
        LogCapture log;
        Rig rig;
        QVERIFY(rig.log_in());
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; })); // the tracker list too
        rig.rec.clear();
        // A bad protocol_version: logged, nothing else; reading goes on.
        QVERIFY(
            rig.server.send_raw(R"({"type":"hello","protocol_version":"two","app_version":"9.9"})"
                                "\n"));
        // Same major.minor, another patch: passes.
        QVERIFY(rig.server.send_raw(TrackingServerPeer::hello_line(QStringLiteral("1.0.7"))));
        QVERIFY(rig.server.send_tracker_list({QStringLiteral("A")}));
        QVERIFY(wait_until([&] { return rig.rec.count() == 1; }));
        QCOMPARE(rig.names(), QStringList{"s.trackers_received"});
        const QStringList raised = log.matching(QStringLiteral("_handle_message raised:"));
        QCOMPARE(raised.size(), 1);
        QVERIFY(raised[0].startsWith("ERROR"));
        QCOMPARE(rig.session.server_protocol_version(), 2);
        QCOMPARE(rig.session.server_app_version(), QStringLiteral("1.0.7"));

        // Another minor version: error with the code, then the teardown.
        rig.rec.clear();
        QVERIFY(rig.server.send_raw(TrackingServerPeer::hello_line(QStringLiteral("1.1.0"), 3)));
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        QCOMPARE(rig.names(),
                 (QStringList{"s.error", "s.authenticated_changed", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[0].args,
                 (QVariantList{protocol::version_mismatch_message("1.0.0", "1.1.0"),
                               "version_mismatch"}));
        QVERIFY(!rig.session.is_connected());
        QCOMPARE(rig.session.server_protocol_version(), 3);
        QVERIFY(rig.server.wait_for_peer_close());
        QCOMPARE(rig.server.received_lines().size(), 2); // nothing answered
    }

    void large_lists_are_bounded() {
        // 100 000 trackers in a tracker list and in a server state: what is
        // handed on holds as many as the tracker limit, and one warning says so.
        LogCapture log;
        Rig rig;
        QVERIFY(rig.connect());
        QStringList names;
        spotwarden::core::JsonValue positions = spotwarden::core::JsonValue::object();
        for (int i = 0; i < 100000; ++i) {
            names << QStringLiteral("T%1").arg(i);
            positions.get_ref<spotwarden::core::JsonValue::object_t&>().emplace_back(
                names.last().toStdString(), spotwarden::core::JsonValue{0.5, 0.5});
        }
        QVERIFY(rig.server.send_tracker_list(names));
        spotwarden::core::JsonValue state{{"type", "server_state"}};
        state["trackers"] = spotwarden::core::JsonValue::array();
        for (const QString& name : names) {
            state["trackers"].push_back(name.toStdString());
        }
        state["tracker_positions"] = positions;
        QVERIFY(rig.server.send_line(state));
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }, 10000));
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", "s.trackers_received",
                                           "s.server_state_received"}));
        const QStringList listed = rig.rec.records()[1].args[0].toStringList();
        QCOMPARE(listed.size(), qsizetype(protocol::MAX_STATE_TRACKERS));
        QCOMPARE(listed.last(), QStringLiteral("T%1").arg(protocol::MAX_STATE_TRACKERS - 1));
        const QVariantMap handed = rig.rec.records()[2].args[0].toMap();
        QCOMPARE(handed["trackers"].toList().size(), qsizetype(protocol::MAX_STATE_TRACKERS));
        QCOMPARE(handed["tracker_positions"].toMap().size(),
                 qsizetype(protocol::MAX_STATE_TRACKERS));
        QCOMPARE(log.matching(QStringLiteral("more trackers than the %1 kept")
                                  .arg(protocol::MAX_STATE_TRACKERS))
                     .size(),
                 1);
    }

    void server_texts_reach_the_log_cut() {
        // Four hello messages with megabytes of version text write a few
        // short lines, not megabytes of log.
        LogCapture log;
        Rig rig;
        QVERIFY(rig.log_in());
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        rig.rec.clear();
        const std::string big(4'000'000, '7');
        for (int i = 0; i < 2; ++i) {
            const spotwarden::core::JsonValue bad_version{{"type", "hello"},
                                                          {"protocol_version", "v" + big}};
            QVERIFY(rig.server.send_line(bad_version));
            // Same major and minor version: compatible, and logged.
            const spotwarden::core::JsonValue long_version{{"type", "hello"},
                                                           {"app_version", "1.0." + big}};
            QVERIFY(rig.server.send_line(long_version));
        }
        QVERIFY(rig.server.send_tracker_list({QStringLiteral("A")}));
        QVERIFY(wait_until([&] { return rig.rec.count() >= 1; }));
        qsizetype total = 0;
        for (const QString& line : log.lines()) {
            total += line.size();
        }
        QVERIFY2(total < 20'000, qPrintable(QString::number(total)));
        QCOMPARE(log.matching(QStringLiteral("_handle_message raised:")).size(), 2);
        QVERIFY(
            log.matching(QStringLiteral("_handle_message raised:"))[0].contains(" characters)"));
        QCOMPARE(log.matching(QStringLiteral("app_version=1.0.777")).size(), 2);
    }

    void end_of_stream_is_no_error() {
        Rig rig;
        QVERIFY(rig.log_in());
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        rig.rec.clear();
        // The last line has no line feed; it is still handled.
        QVERIFY(rig.server.send_partial(R"({"type":"tracker_list","trackers":["Z"]})"));
        rig.server.close_connection();
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        QTest::qWait(20);
        QCOMPARE(rig.names(), (QStringList{"s.trackers_received", "s.authenticated_changed",
                                           "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[0].args, QVariantList{QStringList{"Z"}});
        QVERIFY(!rig.session.is_connected());
    }

    void reset_is_a_read_failure() {
        Rig rig;
        QVERIFY(rig.log_in());
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        rig.rec.clear();
        rig.server.reset_connection();
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        QCOMPARE(rig.names(),
                 (QStringList{"s.error", "s.authenticated_changed", "s.connected_changed"}));
        const auto err = rig.rec.records()[0].args;
        QVERIFY2(err.at(0).toString().startsWith("Read failed: ") &&
                     err.at(0).toString().size() > 13,
                 qPrintable(err.at(0).toString()));
        QCOMPARE(err.at(1).toString(), QString());
    }

    // A line that never ends: bounded, then a read failure.
    void endless_line_is_a_read_failure() {
        Rig rig;
        QVERIFY(rig.connect());
        const QByteArray block(1024 * 1024, 'x');
        for (std::size_t i = 0; i <= RemoteClientSession::MAX_LINE_BYTES / block.size(); ++i) {
            if (!rig.server.send_raw(block)) {
                break;
            }
        }
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }, 10000));
        QCOMPARE(rig.names(),
                 (QStringList{"s.connected_changed", "s.error", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[1].args,
                 (QVariantList{"Read failed: line longer than 16777216 bytes", QString()}));
        QVERIFY(!rig.session.is_connected());
    }

    // The server stops reading: sends are bounded in time and then fail as a
    // failed send, with the teardown signals before the call returns.
    void server_that_stops_reading() {
        Rig rig(slow_reader());
        QVERIFY(rig.log_in());
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        rig.server.set_reading(false);
        rig.rec.clear();
        const QString big(512 * 1024, QLatin1Char('n'));
        for (int i = 0; i < 200 && rig.rec.count() == 0; ++i) {
            QElapsedTimer call;
            call.start();
            rig.session.select_tracker(big);
            QVERIFY2(call.elapsed() < 3500, "a send blocked too long");
        }
        QCOMPARE(rig.names(),
                 (QStringList{"s.error", "s.authenticated_changed", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[0].args, (QVariantList{"Send failed: timed out", QString()}));
        QVERIFY(!rig.session.is_connected());
    }

    // The log-in itself cannot be written: the failure and the end of the
    // connection are reported before the call returns, and the call still
    // returns true (the connection was made).
    void connect_returns_true_when_log_in_cannot_be_sent() {
        Rig rig(slow_reader());
        rig.server.set_reading(false);
        const QString huge_password(8 * 1024 * 1024, QLatin1Char('p'));
        QElapsedTimer t;
        t.start();
        QVERIFY(rig.session.connect_to_server(QStringLiteral("127.0.0.1"), rig.server.port(), 2.0,
                                              huge_password));
        QVERIFY2(t.elapsed() < 6000, "the log-in froze the caller"); // 2 s and the encoding
        QCOMPARE(rig.names(),
                 (QStringList{"s.connected_changed", "s.error", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[1].args,
                 (QVariantList{QStringLiteral("Send failed: timed out"), QString()}));
        QVERIFY(!rig.session.is_connected());
        QTest::qWait(30);
        QCOMPARE(rig.rec.count(), 3); // the list request went nowhere, silently
    }

    // A reader busy with a line (held up here by the test's hook) outlives
    // the 0.4 s wait: the disconnect returns, a new connection is made and
    // left alone by the old reader, and the session can be destroyed while a
    // reader still runs.
    void reader_outliving_the_wait() {
        TrackingServerPeer server;
        auto* session = new RemoteClientSession;
        SignalRecorder rec;
        rec.watch(session, QStringLiteral("s"));
        auto busy = std::make_shared<std::atomic<int>>(0);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        SessionTestAccess::set_line_hook(*session, [busy, finished](QByteArrayView line) {
            if (line.contains("slow")) {
                *busy = 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                *finished = true;
            }
        });
        QVERIFY(session->connect_to_server(QStringLiteral("127.0.0.1"), server.port()));
        QVERIFY(server.wait_for_connections(1));
        QVERIFY(server.send_tracker_list({QStringLiteral("slow")}));
        QVERIFY(wait_until([&] { return busy->load() == 1; }));
        QElapsedTimer t;
        t.start();
        session->disconnect();
        QVERIFY(t.elapsed() < 650);
        QVERIFY(!finished->load());
        QCOMPARE(rec.names().last(), QStringLiteral("s.connected_changed"));

        // A new connection while the old reader is still busy.
        QVERIFY(session->connect_to_server(QStringLiteral("127.0.0.1"), server.port()));
        QVERIFY(server.wait_for_connections(2));
        QVERIFY(wait_until([&] { return finished->load(); }));
        QTest::qWait(50);
        QVERIFY(session->is_connected()); // the old reader tore nothing down
        QVERIFY(!rec.names().contains(QStringLiteral("s.trackers_received")));
        QVERIFY(server.send_ack());
        QVERIFY(wait_until([&] { return session->is_authenticated(); }));

        // Destroyed while the new reader is busy with a line.
        *busy = 0;
        *finished = false;
        QVERIFY(server.send_tracker_list({QStringLiteral("slow")}));
        QVERIFY(wait_until([&] { return busy->load() == 1; }));
        delete session;
        QVERIFY(server.wait_for_peer_close());
        QVERIFY(wait_until([&] { return finished->load(); }));
        QTest::qWait(50); // what it emits afterwards goes nowhere
    }

    void repeated_connect_disconnect_cycles() {
        Rig rig;
        rig.server.accept_logins();
        auto count = [&](const char* name) { return rig.names().count(QLatin1String(name)); };
        for (int i = 0; i < 25; ++i) {
            QVERIFY(rig.session.connect_to_server(QStringLiteral("127.0.0.1"), rig.server.port()));
            QVERIFY(wait_until([&] { return count("s.authenticated_changed") == 2 * i + 1; }));
            if (i % 3 == 0) {
                rig.server.close_connection(); // the server ends it
            } else {
                rig.session.disconnect();
            }
            QVERIFY(wait_until([&] { return count("s.connected_changed") == 2 * i + 2; }));
        }
        QCOMPARE(count("s.authenticated_changed"), 50);
        QCOMPARE(count("s.error"), 0);
    }
};

SW_TEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
