// How the ONVIF client reaches a camera over HTTP: service addresses on
// another port or another host, one request sent once (never again on a new
// connection), idle connections that the camera closed or may be closing,
// empty answers, folded header lines, and IPv6 hosts in failure texts. Every
// case runs against the simulated camera on the loopback; no request ever
// goes elsewhere.

#include "support/fake_onvif_camera.h"
#include "support/test_main.h"
#include "video/ptz/onvif_client.h"
#include "video/ptz/ptz_backends.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <functional>
#include <map>

using spotwarden::testing::FakeOnvifCamera;
using spotwarden::video::OnvifBackend;
using spotwarden::video::PtzBackendError;
using spotwarden::video::PtzPreset;

using Script = FakeOnvifCamera::Script;

Q_DECLARE_METATYPE(Script)

namespace {

const QString USER = QStringLiteral("admin");
const QString PASSWORD = QStringLiteral("secret");
const QString PROFILE = QStringLiteral("profile_1");
const QStringList CONNECT_OPS{"GetSystemDateAndTime", "GetCapabilities", "GetProfiles"};

OnvifBackend backend_for(const FakeOnvifCamera& camera,
                         const QString& host = QStringLiteral("127.0.0.1")) {
    return OnvifBackend(host, camera.port(), USER, PASSWORD);
}

/// The text of the PtzBackendError that `op` throws; a marker when it
/// throws something else or nothing.
QString message_of(const std::function<void()>& op) {
    try {
        op();
    } catch (const PtzBackendError& e) {
        return QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected error: ") + e.what();
    }
    return QStringLiteral("no error");
}

/// The back-end's PTZ operations by request name, for data-driven tests.
std::map<QString, std::function<void()>> operations_of(OnvifBackend& b) {
    return {{"ContinuousMove", [&b] { b.continuous_move(0.5, 0, 0); }},
            {"Stop", [&b] { b.stop(); }},
            {"GetPresets", [&b] { b.get_presets(); }},
            {"GotoPreset", [&b] { b.goto_preset(QStringLiteral("1")); }},
            {"SetPreset", [&b] { b.set_preset(QStringLiteral("Stage")); }}};
}

const std::map<QString, QString> PREFIX{{"ContinuousMove", "ONVIF move failed: "},
                                        {"Stop", "ONVIF stop failed: "},
                                        {"GetPresets", "ONVIF preset list failed: "},
                                        {"GotoPreset", "ONVIF goto preset failed: "},
                                        {"SetPreset", "ONVIF set preset failed: "}};

/// Waits, without running this thread's event loop (so the client cannot
/// see the close by a notification), until `done()` holds.
bool wait_without_events(const std::function<bool()>& done, int timeout_ms = 10000) {
    const QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(2);
    }
    return true;
}

/// A camera whose idle time-out fires as a request arrives on a kept
/// connection idle this long (longer than the client keeps one in use).
constexpr int CAMERA_IDLE_RACE_MS = 600;
/// A pause between calls, an operator's, that leaves the kept connection
/// idle past the client's limit and the camera's idle time-out.
constexpr unsigned long OPERATOR_PAUSE_MS = 700;

/// A port of `address` that nobody listens on (it was free a moment ago).
quint16 unused_port(const QHostAddress& address) {
    QTcpServer probe;
    return probe.listen(address) ? probe.serverPort() : 0;
}

/// Whether this machine can listen on the IPv6 loopback.
bool has_ipv6_loopback() {
    return unused_port(QHostAddress(QHostAddress::LocalHostIPv6)) != 0;
}

} // namespace

class TestOnvifConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ------------------------------------------------ service addresses

    void services_on_another_port_keep_our_host_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("reported with the host given") << QStringLiteral("127.0.0.1");
        QTest::newRow("reported with the address reached") << QStringLiteral("localhost");
    }
    void services_on_another_port_keep_our_host() {
        QFETCH(QString, host);
        FakeOnvifCamera camera;
        const quint16 services = camera.open_service_port();
        QVERIFY(services != 0);
        camera.set_service_host(QStringLiteral("127.0.0.1"));
        camera.set_presets(PROFILE, {{QStringLiteral("1"), QStringLiteral("Stage")}});
        OnvifBackend b = backend_for(camera, host);
        b.connect();
        QCOMPARE(b.get_presets(), (QList<PtzPreset>{{"1", "Stage"}}));
        b.stop();
        QCOMPARE(camera.operations(), CONNECT_OPS + QStringList({"GetPresets", "Stop"}));
        // The device service at the given port, the others at the reported
        // one: the camera serves each at its own port only.
        for (const FakeOnvifCamera::Request& r : camera.requests()) {
            QCOMPARE(r.port, r.service == QLatin1String("device") ? camera.port() : services);
        }
    }

    void services_on_another_host_are_reached_through_ours_data() {
        QTest::addColumn<QString>("reported"); // scheme and authority
        QTest::addColumn<bool>("http_digest");
        // Reached through port forwarding, the camera reports its LAN
        // address; port 80 of our host is some other service.
        QTest::newRow("port-forwarded, its LAN address")
            << QStringLiteral("http://192.168.1.64") << false;
        QTest::newRow("port-forwarded, with HTTP digest")
            << QStringLiteral("http://192.168.1.64") << true;
        QTest::newRow("another host with a port") << QStringLiteral("http://127.0.0.2:9") << false;
        QTest::newRow("a host name with a port")
            << QStringLiteral("http://camera.invalid:8000") << false;
    }
    void services_on_another_host_are_reached_through_ours() {
        QFETCH(QString, reported);
        QFETCH(bool, http_digest);
        FakeOnvifCamera camera;
        camera.set_http_digest(http_digest);
        camera.set_reported_service_base(reported);
        camera.set_presets(PROFILE, {{QStringLiteral("1"), QStringLiteral("Stage")}});
        OnvifBackend b = backend_for(camera);
        b.connect();
        QCOMPARE(b.get_presets(), (QList<PtzPreset>{{"1", "Stage"}}));
        b.stop();
        // Every request, and so every credential, went to the host and port
        // given, with the reported paths.
        QStringList served;
        for (const FakeOnvifCamera::Request& r : camera.requests()) {
            QCOMPARE(r.port, camera.port());
            if (r.auth != FakeOnvifCamera::Auth::HttpRejected) {
                served << r.operation + QLatin1Char(' ') + r.path;
            }
        }
        QCOMPARE(served, (QStringList{"GetSystemDateAndTime /onvif/device_service",
                                      "GetCapabilities /onvif/device_service",
                                      "GetProfiles /onvif/media_service",
                                      "GetPresets /onvif/ptz_service", "Stop /onvif/ptz_service"}));
        QCOMPARE(camera.connection_count(), 1);
    }

    void service_port_that_refuses_is_named() {
        FakeOnvifCamera camera;
        const quint16 nobody = unused_port(QHostAddress(QHostAddress::LocalHost));
        QVERIFY(nobody != 0);
        camera.set_reported_service_port(nobody);
        OnvifBackend b = backend_for(camera);
        QCOMPARE(message_of([&] { b.connect(); }),
                 QStringLiteral("ONVIF connection failed: connection refused by 127.0.0.1:%1")
                     .arg(nobody));
        QCOMPARE(camera.operations(), (QStringList{"GetSystemDateAndTime", "GetCapabilities"}));
    }

    // ------------------------------------------------ sent once

    void request_is_sent_once_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Script>("script");
        for (const char* op : {"SetPreset", "GotoPreset", "ContinuousMove"}) {
            QTest::addRow("%s, carried out, closed unanswered", op)
                << QString::fromLatin1(op) << Script::close_unanswered();
            QTest::addRow("%s, reset unanswered", op) << QString::fromLatin1(op) << Script::reset();
        }
    }
    void request_is_sent_once() {
        QFETCH(QString, operation);
        QFETCH(Script, script);
        FakeOnvifCamera camera;
        camera.set_presets(PROFILE, {{QStringLiteral("1"), QStringLiteral("Home")}});
        OnvifBackend b = backend_for(camera);
        b.connect();
        // Every request of the operation is scripted: a second one, on a
        // new connection, would reach the camera and be counted.
        camera.script(operation, script);
        auto ops = operations_of(b);
        QCOMPARE(message_of(ops.at(operation)),
                 PREFIX.at(operation) +
                     QStringLiteral("the camera at 127.0.0.1:%1 closed the connection")
                         .arg(camera.port()));
        QCOMPARE(camera.requests(operation).size(), 1);
        if (script.kind == Script::Kind::CloseUnanswered && operation == "SetPreset") {
            // Carried out once: one new preset, not two.
            QCOMPARE(camera.presets(PROFILE).size(), 2);
        }
        // The back-end goes on, on a new connection.
        camera.clear_script();
        const int before = camera.requests().last().connection;
        b.stop();
        QCOMPARE(camera.requests(QStringLiteral("Stop")).size(), 1);
        QVERIFY(camera.requests().last().connection > before);
    }

    void idle_connection_closed_by_the_camera_is_not_used_data() {
        QTest::addColumn<int>("idle_close_ms"); // 0: closed on demand
        QTest::newRow("closed on demand") << 0;
        QTest::newRow("closed after 250 ms idle") << 250;
    }
    void idle_connection_closed_by_the_camera_is_not_used() {
        QFETCH(int, idle_close_ms);
        FakeOnvifCamera camera;
        camera.set_idle_close_ms(idle_close_ms);
        OnvifBackend b = backend_for(camera);
        b.connect();
        auto ops = operations_of(b);
        int closed = 0;
        for (const QString op : {"Stop", "SetPreset", "GotoPreset", "GetPresets"}) {
            // The camera has closed the kept connection (its end reached
            // our side) before the next request is made.
            if (idle_close_ms == 0) {
                QCOMPARE(camera.close_idle_connections(), 1);
            }
            QVERIFY(wait_without_events([&] { return camera.idle_close_count() > closed; }));
            closed = camera.idle_close_count();
            const int before = camera.requests().last().connection;
            QCOMPARE(message_of(ops.at(op)), QStringLiteral("no error"));
            QCOMPARE(camera.requests(op).size(), 1);
            QCOMPARE(camera.requests().last().operation, op);
            QVERIFY(camera.requests().last().connection > before);
        }
    }

    void kept_connection_carries_the_next_request() {
        // A drag's moves in quick succession, then its stop, on a camera
        // that closes connections kept idle too long: all on one connection.
        FakeOnvifCamera camera;
        camera.set_close_late_requests_ms(CAMERA_IDLE_RACE_MS);
        OnvifBackend b = backend_for(camera);
        b.connect();
        for (int i = 1; i <= 5; ++i) {
            b.continuous_move(0.1 * i, 0, 0);
        }
        b.stop();
        b.get_presets();
        QCOMPARE(camera.requests(QStringLiteral("ContinuousMove")).size(), 5);
        QCOMPARE(camera.connection_count(), 1);
        QCOMPARE(camera.late_request_close_count(), 0);
    }

    void calls_after_a_pause_take_a_fresh_connection_data() {
        QTest::addColumn<bool>("http_digest");
        QTest::newRow("token only") << false;
        QTest::newRow("with HTTP digest") << true;
    }
    void calls_after_a_pause_take_a_fresh_connection() {
        QFETCH(bool, http_digest);
        FakeOnvifCamera camera;
        camera.set_http_digest(http_digest);
        camera.set_presets(PROFILE, {{QStringLiteral("1"), QStringLiteral("Home")}});
        camera.set_close_late_requests_ms(CAMERA_IDLE_RACE_MS);
        OnvifBackend b = backend_for(camera);
        b.connect();
        const int connect_requests = camera.request_count();
        auto ops = operations_of(b);
        for (const QString op :
             {"ContinuousMove", "Stop", "SetPreset", "GotoPreset", "GetPresets"}) {
            // The worker blocks between calls; nothing runs its event loop.
            QThread::msleep(OPERATOR_PAUSE_MS);
            const int before = camera.requests().last().connection;
            QCOMPARE(message_of(ops.at(op)), QStringLiteral("no error"));
            QCOMPARE(camera.requests(op).size(), 1);
            QVERIFY(camera.requests().last().connection > before);
        }
        QCOMPARE(camera.late_request_close_count(), 0);
        // The digest challenge of the first connection still served: no
        // request after connecting was refused for want of one.
        QCOMPARE(camera.request_count(), connect_requests + 5);
        QCOMPARE(camera.presets(PROFILE).size(), 2);
    }

    void set_preset_after_a_pause_closed_unanswered_is_sent_once() {
        FakeOnvifCamera camera;
        camera.set_close_late_requests_ms(CAMERA_IDLE_RACE_MS);
        OnvifBackend b = backend_for(camera);
        b.connect();
        camera.script(QStringLiteral("SetPreset"), Script::close_unanswered());
        QThread::msleep(OPERATOR_PAUSE_MS);
        QCOMPARE(message_of([&] { b.set_preset(QStringLiteral("Stage")); }),
                 QStringLiteral("ONVIF set preset failed: the camera at 127.0.0.1:%1 closed the "
                                "connection")
                     .arg(camera.port()));
        QCOMPARE(camera.requests(QStringLiteral("SetPreset")).size(), 1);
        QCOMPARE(camera.presets(PROFILE).size(), 1);
    }

    // ------------------------------------------------ empty answers

    void empty_answer_to_an_unread_result_is_success_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("status");
        for (const char* op : {"ContinuousMove", "Stop", "GotoPreset"}) {
            QTest::addRow("%s, 204", op) << QString::fromLatin1(op) << 204;
            QTest::addRow("%s, empty 200", op) << QString::fromLatin1(op) << 200;
        }
    }
    void empty_answer_to_an_unread_result_is_success() {
        QFETCH(QString, operation);
        QFETCH(int, status);
        FakeOnvifCamera camera;
        camera.set_presets(PROFILE, {{QStringLiteral("1"), QStringLiteral("Home")}});
        OnvifBackend b = backend_for(camera);
        b.connect();
        camera.script(operation, Script::empty(status));
        auto ops = operations_of(b);
        QCOMPARE(message_of(ops.at(operation)), QStringLiteral("no error"));
        QCOMPARE(message_of(ops.at(operation)), QStringLiteral("no error"));
        QCOMPARE(camera.requests(operation).size(), 2);
        QCOMPARE(camera.last_goto_preset(),
                 operation == "GotoPreset" ? QStringLiteral("1") : QString());
        QCOMPARE(camera.moving(), operation == "ContinuousMove");
        // The empty answer was framed right: the connection carries on.
        QCOMPARE(camera.connection_count(), 1);
    }

    void empty_answer_to_a_read_result_fails_data() {
        QTest::addColumn<QStringList>("scripted");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("operation"); // "connect" or a PTZ request
        QTest::newRow("GetPresets, 204") << QStringList{"GetPresets"} << 204 << "GetPresets";
        QTest::newRow("GetPresets, empty 200") << QStringList{"GetPresets"} << 200 << "GetPresets";
        QTest::newRow("SetPreset, empty 200") << QStringList{"SetPreset"} << 200 << "SetPreset";
        QTest::newRow("GetProfiles, empty 200") << QStringList{"GetProfiles"} << 200 << "connect";
        QTest::newRow("GetCapabilities and GetServices, 204")
            << QStringList{"GetCapabilities", "GetServices"} << 204 << "connect";
    }
    void empty_answer_to_a_read_result_fails() {
        QFETCH(QStringList, scripted);
        QFETCH(int, status);
        QFETCH(QString, operation);
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        if (operation != "connect") {
            b.connect();
        }
        for (const QString& op : scripted) {
            camera.script(op, Script::empty(status));
        }
        auto ops = operations_of(b);
        ops["connect"] = [&b] { b.connect(); };
        const QString prefix = operation == "connect" ? QStringLiteral("ONVIF connection failed: ")
                                                      : PREFIX.at(operation);
        QCOMPARE(message_of(ops.at(operation)), prefix + "the camera's answer was empty");
    }

    // ------------------------------------------------ folded headers

    void folded_header_lines_are_read_data() {
        QTest::addColumn<bool>("http_digest");
        QTest::newRow("token only") << false;
        QTest::newRow("with a folded HTTP digest challenge") << true;
    }
    void folded_header_lines_are_read() {
        QFETCH(bool, http_digest);
        FakeOnvifCamera camera;
        camera.set_fold_headers(true);
        camera.set_http_digest(http_digest);
        camera.set_presets(PROFILE, {{QStringLiteral("1"), QStringLiteral("Home")}});
        OnvifBackend b = backend_for(camera);
        b.connect();
        QCOMPARE(b.get_presets(), (QList<PtzPreset>{{"1", "Home"}}));
        b.stop();
        // The folded Content-Length framed every answer: one connection.
        QCOMPARE(camera.connection_count(), 1);
        QVERIFY(!camera.requests(QStringLiteral("Stop")).isEmpty());
    }

    // ------------------------------------------------ IPv6 in texts

    void ipv6_host_is_bracketed_in_failure_texts_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("as an address") << QStringLiteral("::1");
        QTest::newRow("in brackets") << QStringLiteral("[::1]");
    }
    void ipv6_host_is_bracketed_in_failure_texts() {
        QFETCH(QString, host);
        if (!has_ipv6_loopback()) {
            QSKIP("this machine has no IPv6 loopback");
        }
        FakeOnvifCamera camera(FakeOnvifCamera::Loopback::V6);
        QVERIFY(camera.port() != 0);
        OnvifBackend b = backend_for(camera, host);
        b.connect();
        camera.script(QStringLiteral("Stop"), Script::close_unanswered());
        QCOMPARE(message_of([&] { b.stop(); }),
                 QStringLiteral("ONVIF stop failed: the camera at [::1]:%1 closed the connection")
                     .arg(camera.port()));

        const quint16 nobody = unused_port(QHostAddress(QHostAddress::LocalHostIPv6));
        QVERIFY(nobody != 0);
        OnvifBackend refused(host, nobody, USER, PASSWORD);
        QCOMPARE(
            message_of([&] { refused.connect(); }),
            QStringLiteral("ONVIF connection failed: connection refused by [::1]:%1").arg(nobody));
    }
};

SW_TEST_GUILESS_MAIN(TestOnvifConnection)
#include "test_onvif_connection.moc"
