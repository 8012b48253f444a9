// The PTZ back-ends: the interface's defaults, speed clamping, and
// OnvifBackend with its ONVIF client against the simulated camera (request
// maps as the camera read them, profile and preset rules, every failure
// message, authentication, and answers a camera should never send).

#include "support/fake_onvif_camera.h"
#include "support/test_main.h"
#include "video/ptz/onvif_client.h"
#include "video/ptz/ptz_backends.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>

#include <QTcpSocket>
#include <QTest>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>

using spotwarden::testing::FakeOnvifCamera;
using spotwarden::video::NotImplementedError;
using spotwarden::video::OnvifBackend;
using spotwarden::video::PtzBackend;
using spotwarden::video::PtzBackendError;
using spotwarden::video::PtzPreset;
namespace onvif = spotwarden::video::onvif;

using Values = FakeOnvifCamera::Values;
using Script = FakeOnvifCamera::Script;

Q_DECLARE_METATYPE(Values)
Q_DECLARE_METATYPE(Script)

namespace {

const QString USER = QStringLiteral("admin");
const QString PASSWORD = QStringLiteral("secret");
const QStringList CONNECT_OPS{"GetSystemDateAndTime", "GetCapabilities", "GetProfiles"};
const QString PTZ_NS = QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl");
const QString SCHEMA_NS = QStringLiteral("http://www.onvif.org/ver10/schema");

/// A field of /proc/self/status in bytes ("VmRSS:" resident memory,
/// "VmHWM:" its peak since the last reset); -1 when it cannot be read.
qint64 status_bytes(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

OnvifBackend backend_for(const FakeOnvifCamera& camera, const QString& password = PASSWORD) {
    return OnvifBackend(QStringLiteral("127.0.0.1"), camera.port(), USER, password);
}

/// The message of the PtzBackendError that `op` throws (fails the test when
/// it throws nothing or something else), and whether it carries a cause.
struct Failure {
    QString message;
    bool has_cause = false;
    QString cause; ///< the nested cause's text when it is an OnvifError
};

Failure failure_of(const std::function<void()>& op) {
    try {
        op();
    } catch (const PtzBackendError& e) {
        Failure f{QString::fromUtf8(e.what()), false, {}};
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
            f.has_cause = nested->nested_ptr() != nullptr;
            try {
                nested->rethrow_nested();
            } catch (const onvif::OnvifError& cause) {
                f.cause = QString::fromUtf8(cause.what());
            } catch (...) {
            }
        }
        return f;
    } catch (const std::exception& e) {
        return {QStringLiteral("unexpected error: ") + e.what(), false, {}};
    }
    return {QStringLiteral("no error"), false, {}};
}

QString describe_all(const FakeOnvifCamera& camera) {
    QStringList out;
    for (const auto& r : camera.requests()) {
        out << FakeOnvifCamera::describe(r);
    }
    return out.join(QLatin1String(" | "));
}

} // namespace

class TestPtzBackends : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_interface_is_not_implemented() {
        PtzBackend base;
        const std::vector<std::function<void()>> ops{
            [&] { base.connect(); },
            [&] { base.disconnect(); },
            [&] { base.continuous_move(0.1, 0.2, 0.3); },
            [&] { base.stop(); },
            [&] { base.get_presets(); },
            [&] { base.goto_preset(QStringLiteral("1")); },
            [&] { base.set_preset(QStringLiteral("n"), QStringLiteral("1")); }};
        for (const auto& op : ops) {
            try {
                op();
                QFAIL("no error");
            } catch (const NotImplementedError& e) {
                QCOMPARE(std::string(e.what()), std::string());
            }
        }
    }

    void clamp_speed_data() {
        QTest::addColumn<double>("in");
        QTest::addColumn<double>("out");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("inside") << 0.25 << 0.25;
        QTest::newRow("one") << 1.0 << 1.0;
        QTest::newRow("above") << 2.0 << 1.0;
        QTest::newRow("below") << -3.0 << -1.0;
        QTest::newRow("+inf") << inf << 1.0;
        QTest::newRow("-inf") << -inf << -1.0;
        QTest::newRow("NaN") << std::nan("") << 1.0;
    }
    void clamp_speed() {
        QFETCH(double, in);
        QFETCH(double, out);
        QCOMPARE(OnvifBackend::_clamp_speed(in), out);
    }

    void construction_trims_only_the_host() {
        const OnvifBackend b(QStringLiteral("  cam.local \t"), 8080, QStringLiteral(" u "),
                             QStringLiteral(" p "));
        QCOMPARE(b.host, QStringLiteral("cam.local"));
        QCOMPARE(b.port, std::int64_t(8080));
        QCOMPARE(b.username, QStringLiteral(" u "));
        QCOMPARE(b.password, QStringLiteral(" p "));
        QVERIFY(!b.is_connected());
        QCOMPARE(OnvifBackend(QStringLiteral("h")).port, std::int64_t(80));
    }

    void not_connected_wins_over_every_argument_check() {
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        const std::vector<std::function<void()>> ops{
            [&] { b.continuous_move(0, 0, 0); },
            [&] { b.continuous_move(1, 0, 0); },
            [&] { b.stop(); },
            [&] { b.get_presets(); },
            [&] { b.goto_preset(QString()); },
            [&] { b.set_preset(QStringLiteral("  ")); },
            [&] { b.set_preset(QStringLiteral("n"), QStringLiteral("1")); }};
        for (const auto& op : ops) {
            const Failure f = failure_of(op);
            QCOMPARE(f.message, QStringLiteral("PTZ backend is not connected."));
            QVERIFY(!f.has_cause);
        }
        b.disconnect(); // never fails, sends nothing
        QCOMPARE(camera.connection_count(), 0);
    }

    void connect_checks_its_arguments_without_traffic_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("port"); // -1: the camera's
        QTest::addColumn<QString>("message");
        QTest::newRow("empty host") << "" << qint64(-1) << "ONVIF camera IP/host is required.";
        QTest::newRow("blank host") << " \t\n" << qint64(-1) << "ONVIF camera IP/host is required.";
        QTest::newRow("blank host, port 0")
            << " " << qint64(0) << "ONVIF camera IP/host is required.";
        QTest::newRow("port 0") << "127.0.0.1" << qint64(0) << "ONVIF port must be > 0.";
        QTest::newRow("negative port") << "127.0.0.1" << qint64(-8080) << "ONVIF port must be > 0.";
    }
    void connect_checks_its_arguments_without_traffic() {
        QFETCH(QString, host);
        QFETCH(qint64, port);
        QFETCH(QString, message);
        FakeOnvifCamera camera;
        OnvifBackend b(host, port == -1 ? camera.port() : port, USER, PASSWORD);
        const Failure f = failure_of([&] { b.connect(); });
        QCOMPARE(f.message, message);
        QVERIFY(!f.has_cause);
        QVERIFY(!b.is_connected());
        QTest::qWait(50);
        QCOMPARE(camera.connection_count(), 0);
    }

    void connect_asks_the_time_then_signs_every_request() {
        FakeOnvifCamera camera;
        OnvifBackend b(QStringLiteral(" 127.0.0.1 "), camera.port(), USER, PASSWORD);
        b.connect();
        QVERIFY(b.is_connected());
        QCOMPARE(b.profile_token(), QStringLiteral("profile_1"));
        QCOMPARE(camera.operations(), CONNECT_OPS);
        const auto requests = camera.requests();
        QCOMPARE(requests[0].username, QString()); // the time is asked without credentials
        for (int i = 1; i < requests.size(); ++i) {
            QCOMPARE(requests[i].username, USER);
            QCOMPARE(requests[i].auth, FakeOnvifCamera::Auth::Accepted);
        }
        QCOMPARE(requests[0].path, QStringLiteral("/onvif/device_service"));
        QCOMPARE(requests[2].service, QStringLiteral("media"));
        QVERIFY(requests[2].soap_action.endsWith(QStringLiteral("/GetProfiles")));
    }

    void connect_allows_for_the_cameras_clock_data() {
        QTest::addColumn<qint64>("offset");
        QTest::newRow("two hours ahead") << qint64(7200);
        QTest::newRow("a day behind") << qint64(-86400);
    }
    void connect_allows_for_the_cameras_clock() {
        QFETCH(qint64, offset);
        FakeOnvifCamera camera;
        camera.set_clock_offset(offset);
        OnvifBackend b = backend_for(camera);
        b.connect();
        b.stop();
        QCOMPARE(camera.requests("Stop").value(0).auth, FakeOnvifCamera::Auth::Accepted);
        // Without the camera's time, the same clock difference is refused.
        FakeOnvifCamera silent;
        silent.set_clock_offset(offset);
        silent.script("GetSystemDateAndTime", Script::fault(QStringLiteral("No clock")));
        OnvifBackend c = backend_for(silent);
        QCOMPARE(failure_of([&] { c.connect(); }).message,
                 QStringLiteral("ONVIF connection failed: Sender not authorized (check the user "
                                "name and password)"));
        QCOMPARE(silent.requests("GetCapabilities").value(0).auth, FakeOnvifCamera::Auth::Stale);
    }

    void refused_password_is_readable_and_keeps_secrets() {
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera, QStringLiteral("not-the-secret"));
        const Failure f = failure_of([&] { b.connect(); });
        QCOMPARE(f.message, QStringLiteral("ONVIF connection failed: Sender not authorized (check "
                                           "the user name and password)"));
        QCOMPARE(f.cause,
                 QStringLiteral("Sender not authorized (check the user name and password)"));
        QVERIFY(!b.is_connected());
        QCOMPARE(camera.requests().last().auth, FakeOnvifCamera::Auth::WrongDigest);
        // A camera that answers the refusal with HTTP 401 instead.
        FakeOnvifCamera strict;
        strict.set_auth_failure_status(401);
        OnvifBackend c = backend_for(strict, QStringLiteral("not-the-secret"));
        QCOMPARE(failure_of([&] { c.connect(); }).message,
                 QStringLiteral("ONVIF connection failed: Sender not authorized (check the user "
                                "name and password)"));
    }

    void answers_an_http_digest_challenge() {
        FakeOnvifCamera camera;
        camera.set_http_digest(true);
        OnvifBackend b = backend_for(camera);
        b.connect();
        b.stop();
        QVERIFY(!camera.requests("Stop").isEmpty());
        QCOMPARE(camera.requests("Stop").last().auth, FakeOnvifCamera::Auth::Accepted);
        FakeOnvifCamera other;
        other.set_http_digest(true);
        OnvifBackend c = backend_for(other, QStringLiteral("wrong"));
        QCOMPARE(failure_of([&] { c.connect(); }).message,
                 QStringLiteral("ONVIF connection failed: access denied by the camera (HTTP "
                                "401): check the user name and password"));
    }

    void answers_a_sha256_digest_offered_beside_basic() {
        // A server that offers Basic and Digest (SHA-256, qop "auth" among
        // others) in one header, and answers an authorised request with 500.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QByteArray> authorizations;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [&, socket, buffer] {
                    *buffer += socket->readAll();
                    for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                        const QByteArray head = buffer->left(end);
                        const qsizetype length =
                            head.mid(head.toLower().indexOf("content-length:") + 15)
                                .split('\r')
                                .value(0)
                                .trimmed()
                                .toLongLong();
                        if (buffer->size() < end + 4 + length) {
                            return;
                        }
                        buffer->remove(0, end + 4 + length);
                        QByteArray auth;
                        for (const QByteArray& line : head.split('\n')) {
                            if (line.toLower().startsWith("authorization:")) {
                                auth = line.mid(14).trimmed();
                            }
                        }
                        if (auth.isEmpty()) {
                            socket->write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
                                          "realm=\"cam\", Digest realm=\"cam\", "
                                          "qop=\"auth-int,auth\", algorithm=SHA-256, "
                                          "nonce=\"n0nce\", opaque=\"op\"\r\n"
                                          "Content-Length: 0\r\n\r\n");
                        } else {
                            authorizations << auth;
                            socket->write("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
                        }
                    }
                });
            }
        });
        OnvifBackend b(QStringLiteral("127.0.0.1"), server.serverPort(), USER, PASSWORD);
        QCOMPARE(failure_of([&] { b.connect(); }).message,
                 QStringLiteral("ONVIF connection failed: the camera answered with HTTP status "
                                "500"));
        QVERIFY(authorizations.size() >= 2);
        for (int i = 0; i < 2; ++i) {
            QHash<QByteArray, QByteArray> f;
            static const QRegularExpression field(
                QStringLiteral("(\\w+)=(?:\"([^\"]*)\"|([^,\\s]*))"));
            for (auto it = field.globalMatch(QString::fromLatin1(authorizations[i]));
                 it.hasNext();) {
                const auto m = it.next();
                f.insert(m.captured(1).toLatin1(), (m.captured(2) + m.captured(3)).toLatin1());
            }
            QVERIFY2(authorizations[i].startsWith("Digest "), authorizations[i].constData());
            QCOMPARE(f.value("username"), USER.toLatin1());
            QCOMPARE(f.value("uri"), QByteArray("/onvif/device_service"));
            QCOMPARE(f.value("qop"), QByteArray("auth"));
            QCOMPARE(f.value("opaque"), QByteArray("op"));
            // The nonce counts up as it is used again.
            QCOMPARE(f.value("nc"), QByteArray::number(i + 1).rightJustified(8, '0'));
            const auto h = [](const QByteArray& d) {
                return QCryptographicHash::hash(d, QCryptographicHash::Sha256).toHex();
            };
            const QByteArray ha1 = h(USER.toLatin1() + ":cam:" + PASSWORD.toLatin1());
            const QByteArray ha2 = h("POST:/onvif/device_service");
            QCOMPARE(f.value("response"),
                     h(ha1 + ":n0nce:" + f.value("nc") + ':' + f.value("cnonce") + ":auth:" + ha2));
        }
        for (const QByteArray& a : authorizations) {
            QVERIFY(!a.contains(PASSWORD.toLatin1()));
        }
    }

    void http_basic_challenge_gets_no_password() {
        // A server that asks for HTTP Basic on every request.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray received;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
                    const QByteArray data = socket->readAll();
                    received += data;
                    if (data.contains("\r\n\r\n")) {
                        socket->write("HTTP/1.1 401 Unauthorized\r\n"
                                      "WWW-Authenticate: Basic realm=\"camera\"\r\n"
                                      "Content-Length: 0\r\n\r\n");
                    }
                });
            }
        });
        OnvifBackend b(QStringLiteral("127.0.0.1"), server.serverPort(), USER, PASSWORD);
        QCOMPARE(failure_of([&] { b.connect(); }).message,
                 QStringLiteral("ONVIF connection failed: the camera asks for HTTP Basic "
                                "authentication, which would send the password unencrypted; "
                                "switch on HTTP digest authentication on the camera"));
        QVERIFY(received.contains("GetCapabilities"));
        QVERIFY(!received.contains("Authorization"));
        QVERIFY(!received.contains(PASSWORD.toUtf8()));
    }

    void camera_without_authentication_gets_no_token() {
        FakeOnvifCamera camera;
        camera.set_require_auth(false);
        OnvifBackend b(QStringLiteral("127.0.0.1"), camera.port());
        b.connect();
        b.stop();
        for (const auto& r : camera.requests()) {
            QCOMPARE(r.username, QString());
        }
    }

    void service_addresses_keep_the_given_host() {
        // A camera that reports its services on another host (behind NAT,
        // misconfigured, or hostile) is still reached at the given address,
        // so our credentials go nowhere else.
        FakeOnvifCamera camera;
        camera.set_service_host(QStringLiteral("camera.invalid"));
        OnvifBackend b = backend_for(camera);
        b.connect();
        b.stop();
        QCOMPARE(camera.operations(), CONNECT_OPS + QStringList{"Stop"});
    }

    void get_services_stands_in_for_get_capabilities() {
        FakeOnvifCamera camera;
        camera.script(QStringLiteral("GetCapabilities"),
                      Script::fault(QStringLiteral("Not supported"), QStringLiteral("env:Receiver"),
                                    QStringLiteral("ter:ActionNotSupported")));
        OnvifBackend b = backend_for(camera);
        b.connect();
        QCOMPARE(camera.operations(), (QStringList{"GetSystemDateAndTime", "GetCapabilities",
                                                   "GetServices", "GetProfiles"}));
        QCOMPARE(camera.requests("GetServices").value(0).values,
                 (Values{{"IncludeCapability", "false"}}));
    }

    void camera_without_ptz_service_is_refused() {
        FakeOnvifCamera camera;
        camera.set_advertise_ptz(false);
        OnvifBackend b = backend_for(camera);
        QCOMPARE(failure_of([&] { b.connect(); }).message,
                 QStringLiteral("ONVIF connection failed: the camera offers no PTZ service"));
    }

    void refused_connection_is_readable() {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        OnvifBackend b(QStringLiteral("127.0.0.1"), port, USER, PASSWORD);
        const Failure f = failure_of([&] { b.connect(); });
        QCOMPARE(f.message,
                 QStringLiteral("ONVIF connection failed: connection refused by 127.0.0.1:%1")
                     .arg(port));
        QVERIFY(f.has_cause);
    }

    void port_beyond_range_fails_in_the_client() {
        OnvifBackend b(QStringLiteral("127.0.0.1"), 70000, USER, PASSWORD);
        QCOMPARE(failure_of([&] { b.connect(); }).message,
                 QStringLiteral("ONVIF connection failed: invalid camera port 70000"));
    }

    void profile_choice_data() {
        QTest::addColumn<QList<FakeOnvifCamera::Profile>>("profiles");
        QTest::addColumn<QString>("result"); // token, or "!" + error message
        using P = FakeOnvifCamera::Profile;
        QTest::newRow("first with PTZ")
            << QList<P>{{"a", "A", true}, {"b", "B", true}} << QStringLiteral("a");
        QTest::newRow("none with PTZ: the first")
            << QList<P>{{"a", "A", false}, {"b", "B", false}} << QStringLiteral("a");
        QTest::newRow("PTZ on the third")
            << QList<P>{{"a", "A", false}, {"b", "B", false}, {"c", "C", true}, {"d", "D", true}}
            << QStringLiteral("c");
        QTest::newRow("null PTZ configuration is none")
            << QList<P>{{"a", "A", true, true}, {"b", "B", true}} << QStringLiteral("b");
        QTest::newRow("token trimmed") << QList<P>{{"  t1 ", "A", true}} << QStringLiteral("t1");
        QTest::newRow("blank token") << QList<P>{{" ", "A", true}, {"b", "B", true}}
                                     << QStringLiteral("!ONVIF profile token not available.");
        QTest::newRow("missing token") << QList<P>{{std::nullopt, "A", true}}
                                       << QStringLiteral("!ONVIF profile token not available.");
        QTest::newRow("no profiles")
            << QList<P>{} << QStringLiteral("!ONVIF camera returned no media profiles.");
    }
    void profile_choice() {
        QFETCH(QList<FakeOnvifCamera::Profile>, profiles);
        QFETCH(QString, result);
        FakeOnvifCamera camera;
        camera.set_profiles(profiles);
        OnvifBackend b = backend_for(camera);
        if (result.startsWith(QLatin1Char('!'))) {
            const Failure f = failure_of([&] { b.connect(); });
            QCOMPARE(f.message, result.mid(1));
            QVERIFY(!f.has_cause);
            QVERIFY(!b.is_connected());
            return;
        }
        b.connect();
        QCOMPARE(b.profile_token(), result);
        // (A camera refuses PTZ requests on a profile without PTZ; the
        // request still names the chosen profile.)
        failure_of([&] { b.get_presets(); });
        QCOMPARE(camera.requests("GetPresets").value(0).value(QStringLiteral("ProfileToken")),
                 result);
    }

    void continuous_move_request_data() {
        QTest::addColumn<double>("pan");
        QTest::addColumn<double>("tilt");
        QTest::addColumn<double>("zoom");
        QTest::addColumn<Values>("velocity"); // empty: nothing is sent
        QTest::newRow("all zero") << 0.0 << 0.0 << 0.0 << Values{};
        QTest::newRow("negative zeros") << -0.0 << -0.0 << -0.0 << Values{};
        QTest::newRow("tilt only")
            << 0.0 << 0.5 << 0.0
            << Values{{"Velocity/PanTilt@x", "0.0"}, {"Velocity/PanTilt@y", "0.5"}};
        QTest::newRow("clamped with zoom") << 2.0 << -3.0 << 0.25
                                           << Values{{"Velocity/PanTilt@x", "1.0"},
                                                     {"Velocity/PanTilt@y", "-1.0"},
                                                     {"Velocity/Zoom@x", "0.25"}};
        QTest::newRow("zoom only") << 0.0 << -0.0 << -0.75 << Values{{"Velocity/Zoom@x", "-0.75"}};
        QTest::newRow("NaN is full speed")
            << std::nan("") << 0.0 << 0.0
            << Values{{"Velocity/PanTilt@x", "1.0"}, {"Velocity/PanTilt@y", "0.0"}};
        QTest::newRow("negative zero pan sent as zero")
            << -0.0 << 0.1 << 0.0
            << Values{{"Velocity/PanTilt@x", "0.0"}, {"Velocity/PanTilt@y", "0.1"}};
    }
    void continuous_move_request() {
        QFETCH(double, pan);
        QFETCH(double, tilt);
        QFETCH(double, zoom);
        QFETCH(Values, velocity);
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        b.connect();
        b.continuous_move(0.3, 0.0, 0.0); // a running move
        b.continuous_move(pan, tilt, zoom);
        const auto moves = camera.requests(QStringLiteral("ContinuousMove"));
        if (velocity.isEmpty()) {
            // Nothing sent: the running move goes on.
            QCOMPARE(moves.size(), 1);
            QVERIFY(camera.moving());
            return;
        }
        QCOMPARE(moves.size(), 2);
        QCOMPARE(moves[1].values, (Values{{"ProfileToken", "profile_1"}} + velocity));
        // The operation's own elements in the PTZ namespace, the vectors in
        // the schema's (a camera refuses others; the camera records them).
        Values namespaces{{"ProfileToken", PTZ_NS}, {"Velocity", PTZ_NS}};
        if (velocity.first().first.startsWith(QLatin1String("Velocity/PanTilt"))) {
            namespaces.append({"Velocity/PanTilt", SCHEMA_NS});
        }
        if (velocity.last().first.startsWith(QLatin1String("Velocity/Zoom"))) {
            namespaces.append({"Velocity/Zoom", SCHEMA_NS});
        }
        QCOMPARE(moves[1].namespaces, namespaces);
    }

    void stop_request() {
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        b.connect();
        b.continuous_move(0.5, 0.5, 0.5);
        QVERIFY(camera.moving());
        b.stop();
        QVERIFY(!camera.moving());
        QCOMPARE(camera.requests(QStringLiteral("Stop")).value(0).values,
                 (Values{{"ProfileToken", "profile_1"}, {"PanTilt", "true"}, {"Zoom", "true"}}));
        QCOMPARE(camera.requests(QStringLiteral("Stop")).value(0).namespaces,
                 (Values{{"ProfileToken", PTZ_NS}, {"PanTilt", PTZ_NS}, {"Zoom", PTZ_NS}}));
    }

    void preset_list_rules() {
        FakeOnvifCamera camera;
        camera.set_presets(QStringLiteral("profile_1"),
                           {{QStringLiteral(" "), QStringLiteral("Blank token")},
                            {std::nullopt, QStringLiteral("No token")},
                            {QStringLiteral("3"), QStringLiteral("  ")},
                            {QStringLiteral("4"), std::nullopt},
                            {QStringLiteral(" 5 "), QStringLiteral(" Five ")},
                            {QStringLiteral("5"), QStringLiteral("Again")}});
        OnvifBackend b = backend_for(camera);
        b.connect();
        QCOMPARE(b.get_presets(),
                 (QList<PtzPreset>{
                     {"3", "Preset 3"}, {"4", "Preset 4"}, {"5", "Five"}, {"5", "Again"}}));
        QCOMPARE(camera.requests(QStringLiteral("GetPresets")).value(0).values,
                 (Values{{"ProfileToken", "profile_1"}}));
        camera.set_presets(QStringLiteral("profile_1"), {});
        QCOMPARE(b.get_presets(), QList<PtzPreset>());
    }

    void goto_preset_rules() {
        FakeOnvifCamera camera;
        camera.set_presets(QStringLiteral("profile_1"),
                           {{QStringLiteral("2"), QStringLiteral("Two")}});
        OnvifBackend b = backend_for(camera);
        b.connect();
        b.goto_preset(QStringLiteral(" 2 "));
        QCOMPARE(camera.requests(QStringLiteral("GotoPreset")).value(0).values,
                 (Values{{"ProfileToken", "profile_1"}, {"PresetToken", "2"}}));
        QCOMPARE(camera.last_goto_preset(), QStringLiteral("2"));
        const Failure f = failure_of([&] { b.goto_preset(QStringLiteral(" \t")); });
        QCOMPARE(f.message, QStringLiteral("Preset token is required."));
        QVERIFY(!f.has_cause);
        QCOMPARE(camera.requests(QStringLiteral("GotoPreset")).size(), 1);
    }

    void set_preset_rules_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("token"); // "-": none given
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("answer_text");
        QTest::addColumn<Values>("sent");
        QTest::addColumn<QString>("result"); // "*": the token the camera stored
        using A = FakeOnvifCamera::SetPresetAnswer;
        QTest::newRow("new preset: the camera's token")
            << " Stage "
            << "-" << int(A::Stored) << "" << Values{{"PresetName", "Stage"}} << "*";
        QTest::newRow("blank token counts as none")
            << "Stage"
            << "  " << int(A::Stored) << "" << Values{{"PresetName", "Stage"}} << "*";
        QTest::newRow("overwrite: camera says nothing")
            << "Stage"
            << " 7 " << int(A::Omitted) << ""
            << Values{{"PresetName", "Stage"}, {"PresetToken", "7"}} << "7";
        QTest::newRow("camera's answer wins, trimmed")
            << "Stage"
            << "7" << int(A::Text) << " 9 " << Values{{"PresetName", "Stage"}, {"PresetToken", "7"}}
            << "9";
        QTest::newRow("camera's blank answer wins")
            << "Stage"
            << "7" << int(A::Text) << "   " << Values{{"PresetName", "Stage"}, {"PresetToken", "7"}}
            << "";
    }
    void set_preset_rules() {
        QFETCH(QString, name);
        QFETCH(QString, token);
        QFETCH(int, answer);
        QFETCH(QString, answer_text);
        QFETCH(Values, sent);
        QFETCH(QString, result);
        FakeOnvifCamera camera;
        camera.set_presets(QStringLiteral("profile_1"),
                           {{QStringLiteral("7"), QStringLiteral("Old")}});
        camera.set_set_preset_answer(FakeOnvifCamera::SetPresetAnswer(answer), answer_text);
        OnvifBackend b = backend_for(camera);
        b.connect();
        const QString got = b.set_preset(
            name, token == QLatin1String("-") ? std::nullopt : std::optional<QString>(token));
        const auto requests = camera.requests(QStringLiteral("SetPreset"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].values, (Values{{"ProfileToken", "profile_1"}} + sent));
        if (result == QLatin1String("*")) {
            const auto stored = camera.presets(QStringLiteral("profile_1"));
            QVERIFY(stored.size() == 2 && stored[1].token);
            QCOMPARE(got, *stored[1].token);
            QVERIFY(!got.isEmpty());
        } else {
            QCOMPARE(got, result);
        }
    }

    void set_preset_needs_a_name() {
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        b.connect();
        const Failure f =
            failure_of([&] { b.set_preset(QStringLiteral("  "), QStringLiteral("7")); });
        QCOMPARE(f.message, QStringLiteral("Preset name is required."));
        QVERIFY(!f.has_cause);
        QVERIFY(camera.requests(QStringLiteral("SetPreset")).isEmpty());
    }

    void failure_messages_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("text"); // the client's text; "…" at the end: a prefix
        struct Op {
            const char* name;
            const char* prefix;
        };
        const Op ops[] = {{"GetProfiles", "ONVIF connection failed: "},
                          {"ContinuousMove", "ONVIF move failed: "},
                          {"Stop", "ONVIF stop failed: "},
                          {"GetPresets", "ONVIF preset list failed: "},
                          {"GotoPreset", "ONVIF goto preset failed: "},
                          {"SetPreset", "ONVIF set preset failed: "}};
        struct Kind {
            const char* name;
            Script script;
            QString text;
        };
        const Kind kinds[] = {
            {"SOAP fault", Script::fault(QStringLiteral("Preset\n  store full")),
             QStringLiteral("Preset store full")},
            {"SOAP fault without reason",
             Script::fault(QString(), QStringLiteral("env:Receiver"),
                           QStringLiteral("ter:ActionFailed")),
             QStringLiteral("the camera reported a SOAP fault (ter:ActionFailed)")},
            {"HTTP 500", Script::http_status(500),
             QStringLiteral("the camera answered with HTTP status 500")},
            {"HTTP 401", Script::http_status(401),
             QStringLiteral("access denied by the camera (HTTP 401): check the user name and "
                            "password")},
            {"malformed", Script::malformed(),
             QStringLiteral("malformed answer from the camera (…")},
            {"oversized", Script::oversized(),
             QStringLiteral("the camera's answer is larger than 4 MiB")},
            {"oversized, chunked without length", Script::chunked(8 * 1024 * 1024),
             QStringLiteral("the camera's answer is larger than 4 MiB")},
            {"entities", Script::entity_bomb(),
             QStringLiteral("malformed answer from the camera (document type declaration)")},
            {"reset", Script::reset(), QStringLiteral("the camera at 127.0.0.1:")},
        };
        for (const Op& op : ops) {
            for (const Kind& k : kinds) {
                QTest::addRow("%s, %s", op.name, k.name) << QString::fromLatin1(op.name) << k.script
                                                         << QString::fromLatin1(op.prefix) + k.text;
            }
        }
    }
    void failure_messages() {
        QFETCH(QString, operation);
        QFETCH(Script, script);
        QFETCH(QString, text);
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        if (operation != QLatin1String("GetProfiles")) {
            b.connect();
        }
        camera.script(operation, script);
        const std::map<QString, std::function<void()>> calls{
            {"GetProfiles", [&] { b.connect(); }},
            {"ContinuousMove", [&] { b.continuous_move(0.5, 0, 0); }},
            {"Stop", [&] { b.stop(); }},
            {"GetPresets", [&] { b.get_presets(); }},
            {"GotoPreset", [&] { b.goto_preset(QStringLiteral("1")); }},
            {"SetPreset", [&] { b.set_preset(QStringLiteral("n")); }}};
        const Failure f = failure_of(calls.at(operation));
        if (text.endsWith(QChar(0x2026)) || text.endsWith(QLatin1String("127.0.0.1:"))) {
            QString prefix = text;
            if (prefix.endsWith(QChar(0x2026))) {
                prefix.chop(1);
            }
            QVERIFY2(f.message.startsWith(prefix), qPrintable(f.message));
        } else {
            QCOMPARE(f.message, text);
        }
        QVERIFY(f.has_cause);
        QVERIFY(!f.cause.isEmpty());
        QVERIFY(f.message.endsWith(f.cause));
        // A failed operation leaves a connected back-end connected.
        if (operation != QLatin1String("GetProfiles")) {
            QVERIFY(b.is_connected());
            camera.clear_script();
            b.stop();
            QVERIFY2(!camera.requests(QStringLiteral("Stop")).isEmpty(),
                     qPrintable(describe_all(camera)));
        } else {
            QVERIFY(!b.is_connected());
        }
    }

    void endless_chunked_answer_is_cut_off_in_bounded_memory_data() {
        QTest::addColumn<Script>("script");
        QTest::newRow("many chunks") << Script::chunked(-1);
        QTest::newRow("one chunk of 2^63-1 bytes") << Script::huge_chunk();
        QTest::newRow("one chunk of 256 MiB") << Script::huge_chunk("10000000");
        QTest::newRow("one chunk of 2^64-1 bytes") << Script::huge_chunk("ffffffffffffffff");
        QTest::newRow("size line with an extension")
            << Script::huge_chunk("7fffffffffffffff;name=value");
    }
    void endless_chunked_answer_is_cut_off_in_bounded_memory() {
        QFETCH(Script, script);
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        b.connect();
        camera.script(QStringLiteral("GetPresets"), script);
        // Peak resident memory from here on (writing 5 resets the peak).
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        QVERIFY(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
        clear.close();
        const qint64 before = status_bytes("VmRSS:");
        QElapsedTimer t;
        t.start();
        const Failure f = failure_of([&] { b.get_presets(); });
        const qint64 took = t.elapsed();
        const qint64 peak = status_bytes("VmHWM:");
        QCOMPARE(f.message, QStringLiteral("ONVIF preset list failed: the camera's answer is "
                                           "larger than 4 MiB"));
        QVERIFY2(took <= onvif::CALL_TIMEOUT_MS, qPrintable(QString::number(took)));
        // The answer's 4 MiB and a socket's buffer, with room for the
        // allocator; an unbounded read grows by hundreds of MiB here.
        qInfo("resident memory grew by %.1f MiB at most", double(peak - before) / (1 << 20));
        QVERIFY2(before > 0 && peak - before < 24LL * 1024 * 1024,
                 qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(peak)));
        // The connection stays usable.
        camera.clear_script();
        b.stop();
        QCOMPARE(camera.requests(QStringLiteral("Stop")).size(), 1);
    }

    void trickling_answer_fails_at_its_time_out() {
        // An endless answer sent slowly stays below the limit: the time-out
        // ends it, on time.
        FakeOnvifCamera camera;
        onvif::OnvifCamera cam(QStringLiteral("127.0.0.1"), camera.port(), USER, PASSWORD, 800);
        const auto ptz = cam.create_ptz_service();
        Script trickle = Script::chunked(-1);
        trickle.delay_ms = 0;
        trickle.chunk_interval_ms = 50;
        camera.script(QStringLiteral("GetPresets"), trickle);
        QElapsedTimer t;
        t.start();
        QVERIFY_THROWS_EXCEPTION(onvif::TransportError,
                                 ptz->GetPresets(onvif::Request{{"ProfileToken", "profile_1"}}));
        QVERIFY2(t.elapsed() >= 750 && t.elapsed() < 1800,
                 qPrintable(QString::number(t.elapsed())));
    }

    void slow_answer_within_the_time_out_is_fine() {
        FakeOnvifCamera camera;
        camera.script(FakeOnvifCamera::ALL, Script::slow(300));
        OnvifBackend b = backend_for(camera);
        b.connect();
        b.stop();
        QCOMPARE(camera.operations(), CONNECT_OPS + QStringList{"Stop"});
    }

    void failed_reconnect_keeps_the_old_connection() {
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        b.connect();
        camera.set_profiles({{QStringLiteral("other"), QStringLiteral("Other"), true}});
        camera.script(QStringLiteral("GetProfiles"), Script::fault(QStringLiteral("Busy")));
        QCOMPARE(failure_of([&] { b.connect(); }).message,
                 QStringLiteral("ONVIF connection failed: Busy"));
        camera.clear_script();
        camera.set_profiles({});
        QCOMPARE(failure_of([&] { b.connect(); }).message,
                 QStringLiteral("ONVIF camera returned no media profiles."));
        QVERIFY(b.is_connected());
        // The old connection still names its profile.
        camera.set_profiles({{QStringLiteral("profile_1"), QStringLiteral("Main"), true}});
        b.stop();
        QCOMPARE(camera.requests(QStringLiteral("Stop")).value(0).value("ProfileToken"),
                 QStringLiteral("profile_1"));
        // A successful reconnect replaces it.
        camera.set_profiles({{QStringLiteral("other"), QStringLiteral("Other"), true}});
        b.connect();
        QCOMPARE(b.profile_token(), QStringLiteral("other"));
    }

    void disconnect_drops_the_connection_silently() {
        FakeOnvifCamera camera;
        OnvifBackend b = backend_for(camera);
        b.connect();
        const int before = camera.request_count();
        b.disconnect();
        b.disconnect();
        QVERIFY(!b.is_connected());
        QCOMPARE(failure_of([&] { b.stop(); }).message,
                 QStringLiteral("PTZ backend is not connected."));
        QTest::qWait(50);
        QCOMPARE(camera.request_count(), before);
    }

    void soap_reader_refuses_what_a_camera_should_not_send_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("error");
        const QByteArray env = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">";
        QTest::newRow("not xml") << QByteArray("HTTP garbage")
                                 << "malformed answer from the camera (";
        QTest::newRow("external entity")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM "
                          "\"file:///etc/passwd\">]>") +
                   env + "<s:Body><r>&e;</r></s:Body></s:Envelope>"
            << "malformed answer from the camera (document type declaration)";
        QTest::newRow("undeclared entity") << env + "<s:Body><r>&e;</r></s:Body></s:Envelope>"
                                           << "malformed answer from the camera (";
        QTest::newRow("not soap") << QByteArray("<html><body/></html>")
                                  << "the camera's answer is not a SOAP envelope";
        QTest::newRow("no body") << env + "</s:Envelope>"
                                 << "the camera's answer has no SOAP body";
        QByteArray deep = env + "<s:Body>";
        for (int i = 0; i < 100; ++i) {
            deep += "<a>";
        }
        QTest::newRow("deep") << deep << "answer from the camera is nested too deeply";
        QTest::newRow("SOAP 1.1 fault")
            << QByteArray("<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                          "<e:Body><e:Fault><faultcode>e:Client</faultcode>"
                          "<faultstring>Bad\tthing\n </faultstring></e:Fault></e:Body>"
                          "</e:Envelope>")
            << "Bad thing";
        QTest::newRow("long reason is cut")
            << env +
                   "<s:Body><s:Fault><s:Code><s:Value>s:Receiver</s:Value></s:Code><s:Reason>"
                   "<s:Text xml:lang=\"en\">" +
                   QByteArray(5000, 'x') + "</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>"
            << QString(300, QLatin1Char('x')) + QStringLiteral("...");
    }
    void soap_reader_refuses_what_a_camera_should_not_send() {
        QFETCH(QByteArray, document);
        QFETCH(QString, error);
        try {
            onvif::parse_soap_body(document);
            QFAIL("no error");
        } catch (const onvif::OnvifError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(error), e.what());
            QVERIFY(std::strlen(e.what()) < 400);
        }
    }

    void password_digest_follows_the_token_profile() {
        // SHA-1 over nonce, created and password, Base64: checked against a
        // digest worked out by hand with a standard tool.
        const QByteArray nonce = QByteArray::fromBase64("LKqI6G/AikKCQrN0zqZFlg==");
        QCOMPARE(onvif::password_digest(nonce, QStringLiteral("2010-09-16T07:50:45Z"),
                                        QStringLiteral("userpassword")),
                 QByteArray("tuOSpGlFlIXsozq4HFNeeGeFLEI="));
    }
};

SW_TEST_MAIN(TestPtzBackends)
#include "test_ptz_backends.moc"
