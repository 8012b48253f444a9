// The simulated ONVIF camera itself: it checks digests against its own clock
// and password, answers each scripted failure as told, keeps presets as a
// camera does and records requests exactly. Requests are hand-made here so
// that the camera is tested independently of the ONVIF client.

#include "support/fake_onvif_camera.h"
#include "support/test_main.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

#include <optional>

using spotwarden::testing::FakeOnvifCamera;
using Script = FakeOnvifCamera::Script;
using Auth = FakeOnvifCamera::Auth;

namespace {

// Value of the Password element's Type attribute that announces a digest. It is the default in
// Token, and the refused_credentials rows that test something else pass it on, so that the type is
// not what the camera objects to there.
const QString DIGEST_TYPE = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest");

// What envelope() needs to build a UsernameToken. The defaults are credentials a fresh
// FakeOnvifCamera accepts, so Token{} is a valid login and a test changes just the field it is
// about. Keep the field order: refused_credentials() fills the struct positionally.
struct Token {
    QString user = QStringLiteral("admin");
    QString password = QStringLiteral("secret");
    qint64 clock_offset = 0; ///< seconds added to the system clock for Created
    QByteArray nonce;        ///< empty: a fresh random one
    QString type = DIGEST_TYPE;
};

// Wraps an operation element in a SOAP 1.2 envelope, with a UsernameToken header if a token is
// given and no header at all for std::nullopt. The operation and the user name are pasted in as
// they are, so the caller must pass well-formed, already escaped text.
QByteArray envelope(const QString& op_element, const std::optional<Token>& token) {
    QByteArray header;
    if (token) {
        // The camera refuses a nonce it has already accepted, so two requests may share a Token
        // only if each gets its own random nonce. A nonce set by the caller is used unchanged,
        // which is how a replay is staged.
        QByteArray nonce = token->nonce;
        if (nonce.isEmpty()) {
            nonce.resize(16);
            // Four 32-bit words fill exactly the 16 bytes reserved above; the two sizes must
            // change together.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
        }
        // The same string goes into the digest and into the Created element, so it is formatted
        // once. For UTC the ISO format ends in Z and has whole seconds, and an offset of -120
        // gives a moment two minutes in the past.
        const QByteArray created = QDateTime::currentDateTimeUtc()
                                       .addSecs(token->clock_offset)
                                       .toString(Qt::ISODate)
                                       .toUtf8();
        // The digest is Base64(SHA-1(nonce + created + password)). The raw nonce bytes are hashed,
        // while the header carries them in Base64; hashing the Base64 text instead would give a
        // digest that the camera works out differently.
        const QByteArray digest =
            QCryptographicHash::hash(nonce + created + token->password.toUtf8(),
                                     QCryptographicHash::Sha1)
                .toBase64();
        // The Type comes from the token, but the text is the digest whatever the type says. The
        // "plain text" row therefore differs from a good login in its Type attribute alone.
        header = "<env:Header><wsse:Security><wsse:UsernameToken><wsse:Username>" +
                 token->user.toUtf8() + "</wsse:Username><wsse:Password Type=\"" +
                 token->type.toUtf8() + "\">" + digest + "</wsse:Password><wsse:Nonce>" +
                 nonce.toBase64() + "</wsse:Nonce><wsu:Created>" + created +
                 "</wsu:Created></wsse:UsernameToken></wsse:Security></env:Header>";
    }
    // The root element declares every prefix the tests use (tds, trt, tptz, tt, wsse, wsu), so
    // operation elements can be written without their own xmlns attributes. A new prefix in an
    // operation has to be declared here, or the request is no longer well-formed.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
           " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
           " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
           " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
           " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\""
           " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
           header + "<env:Body>" + op_element.toUtf8() + "</env:Body></env:Envelope>";
}

// Outcome of one post(). The status stays 0 when no HTTP answer came at all, which is what the
// "reset" row expects. A request given up on is marked by timed_out, since its error is then just
// the result of the abort.
struct Reply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool timed_out = false;
    qint64 elapsed_ms = 0;
};

// Sends a SOAP request and runs a local event loop until the reply finishes or the timeout passes,
// so the tests read as plain sequences. The reply is evaluated and released here; callers get a
// copy of what matters.
Reply post(QNetworkAccessManager& nam, const QString& url, const QByteArray& body,
           int timeout_ms = 3000) {
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/soap+xml; charset=utf-8"));
    QElapsedTimer clock;
    clock.start();
    QNetworkReply* reply = nam.post(request, body);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // Both ways out of the loop are connected before it runs. Neither signal can be missed,
    // because the network reply and the timer report through events that are handled once exec()
    // is running.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout_ms);
    loop.exec();
    Reply r;
    // Taken before a possible abort, so it is the time the caller waited: about 400 ms for the
    // "slow" script, about timeout_ms for a request without an answer.
    r.elapsed_ms = clock.elapsed();
    // The flag has to be set before abort(), because aborting itself finishes the reply and
    // isFinished() could no longer tell the two cases apart.
    if (!reply->isFinished()) {
        r.timed_out = true;
        reply->abort();
    }
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply is closed, and reading from a closed device only produces a warning, hence
    // the check and the empty body.
    r.body = reply->isOpen() ? reply->readAll() : QByteArray();
    r.error = reply->error();
    reply->deleteLater();
    return r;
}

/// The text of the first element with local name `name`.
QString element_text(const QByteArray& xml, const QString& name) {
    // Walks the document in order and compares local names, so the prefix the camera chose for a
    // namespace does not matter. An element that does not occur gives a null string, which the
    // callers' comparisons then report.
    QXmlStreamReader reader(xml);
    // readNextStartElement() also returns false at each closing tag, not just at the end of the
    // document. The atEnd() part keeps the walk going there, so elements after a closed sibling or
    // further up the tree are found too. An error counts as the end.
    while (reader.readNextStartElement() || !reader.atEnd()) {
        if (reader.isStartElement() && reader.name() == name) {
            return reader.readElementText();
        }
        if (reader.hasError()) {
            break;
        }
    }
    return {};
}

// Reads every token because a parse error shows up only when the reader reaches it. A document cut
// off in the middle counts as ill-formed too, as the reader reports a premature end.
bool well_formed(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        reader.readNext();
    }
    return !reader.hasError();
}

/// Reads one answer framed by its Content-Length from `socket`; empty when
/// the connection ends (or 3 s pass) first.
QByteArray read_answer(QTcpSocket& socket) {
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000) {
        // Pending bytes are taken before the connection state is looked at below, so a complete
        // answer followed by a close is still returned. An incomplete one is dropped when the
        // connection ends.
        data += socket.readAll();
        const qsizetype head_end = data.indexOf("\r\n\r\n");
        if (head_end >= 0) {
            // Header names are case-insensitive, hence the lower-case copy; its offsets hold for
            // the original as well. The 15 is the length of "content-length:", so the slice from
            // at + 15 to the line end is the number.
            const qsizetype at = data.toLower().indexOf("content-length:");
            const qsizetype eol = data.indexOf("\r\n", at);
            const qsizetype length = data.mid(at + 15, eol - at - 15).trimmed().toLongLong();
            // The answer is complete when the head, its four-byte blank line and the announced
            // body have arrived: with head_end at 120 and a length of 500, at 624 bytes. A head
            // without Content-Length has at == -1, its computed length is ignored, and reading
            // goes on until the connection or the time ends.
            if (at >= 0 && data.size() >= head_end + 4 + length) {
                return data;
            }
        }
        if (socket.state() != QAbstractSocket::ConnectedState) {
            return {};
        }
        socket.waitForReadyRead(100);
    }
    return {};
}

QString get_presets(const QString& profile) {
    return QStringLiteral("<tptz:GetPresets><tptz:ProfileToken>%1</tptz:ProfileToken>"
                          "</tptz:GetPresets>")
        .arg(profile);
}

} // namespace

// Qt Test runs the private slots in the order of declaration and calls a slot named with _data
// first to fill the table for the test of the same name. Each test builds its own camera, so
// records, scripts and used nonces do not carry over.
class TestFakeOnvifCamera : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void clock_and_digest();
    void refused_credentials_data();
    void refused_credentials();
    void scripted_failures_data();
    void scripted_failures();
    void never_answers_until_released();
    void presets_change_as_on_a_camera();
    void http_digest_challenge();
    void services_on_their_own_port();
    void late_request_on_a_kept_connection_is_closed_unanswered();
    void protocol_errors_data();
    void protocol_errors();

private:
    // Shared by the tests that need nothing special of their connections. Tests that depend on
    // stored credentials or on a connection of their own create a local manager instead, because a
    // manager keeps both between requests.
    QNetworkAccessManager _nam;
};

void TestFakeOnvifCamera::clock_and_digest() {
    FakeOnvifCamera camera;
    QVERIFY(camera.port() != 0);
    camera.set_clock_offset(3600);
    // Three profiles a client may stumble over: a token that is a single space, no token at all,
    // and a normal one that is the only one flagged for PTZ.
    camera.set_profiles({{QStringLiteral(" "), QStringLiteral("Blank"), false},
                         {std::nullopt, QStringLiteral("No token"), false},
                         {QStringLiteral("ptz_3"), QStringLiteral("Third"), true}});

    // The clock is asked without credentials and runs an hour ahead.
    Reply time = post(_nam, camera.url(),
                      envelope(QStringLiteral("<tds:GetSystemDateAndTime/>"), std::nullopt));
    QCOMPARE(time.status, 200);
    const int hour = element_text(time.body, QStringLiteral("Hour")).toInt();
    QCOMPARE(hour, QDateTime::currentDateTimeUtc().addSecs(3600).time().hour());

    // A token made with the system clock is an hour off: refused.
    Reply stale = post(_nam, camera.url(QStringLiteral("/onvif/media_service")),
                       envelope(QStringLiteral("<trt:GetProfiles/>"), Token{}));
    QCOMPARE(stale.status, 400);
    QCOMPARE(element_text(stale.body, QStringLiteral("Text")),
             QStringLiteral("Sender not authorized"));

    // With the camera's clock it is accepted; the addresses are reported.
    Token token;
    token.clock_offset = 3600;
    Reply caps = post(_nam, camera.url(),
                      envelope(QStringLiteral("<tds:GetCapabilities><tds:Category>All"
                                              "</tds:Category></tds:GetCapabilities>"),
                               token));
    QCOMPARE(caps.status, 200);
    QVERIFY(caps.body.contains(camera.url(QStringLiteral("/onvif/ptz_service")).toUtf8()));
    Reply profiles = post(_nam, camera.url(QStringLiteral("/onvif/media_service")),
                          envelope(QStringLiteral("<trt:GetProfiles/>"), token));
    QCOMPARE(profiles.status, 200);
    // The blank token must come back as it was set, not trimmed or dropped.
    QVERIFY(profiles.body.contains("token=\" \""));
    // The trailing space matches the opening tag with its attributes but not the closing tag, so
    // each PTZ configuration counts once. One of the three profiles has PTZ, hence 1.
    QCOMPARE(profiles.body.count("PTZConfiguration "), 1);

    Reply move = post(
        _nam, camera.url(QStringLiteral("/onvif/ptz_service")),
        envelope(QStringLiteral("<tptz:ContinuousMove><tptz:ProfileToken>ptz_3</tptz:ProfileToken>"
                                "<tptz:Velocity><tt:PanTilt x=\"1\" y=\"-0.5\"/>"
                                "<tt:Zoom x=\"0.25\"/></tptz:Velocity></tptz:ContinuousMove>"),
                 token));
    QCOMPARE(move.status, 200);
    QVERIFY(camera.moving());
    Reply stop = post(_nam, camera.url(QStringLiteral("/onvif/ptz_service")),
                      envelope(QStringLiteral("<tptz:Stop><tptz:ProfileToken>ptz_3"
                                              "</tptz:ProfileToken><tptz:PanTilt>true"
                                              "</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom>"
                                              "</tptz:Stop>"),
                               token));
    QCOMPARE(stop.status, 200);
    QVERIFY(!camera.moving());

    // The refused GetProfiles is in the list too: requests are recorded whether or not they were
    // accepted. The indexes below follow this order, so a request inserted above shifts them.
    QCOMPARE(camera.operations(),
             (QStringList{"GetSystemDateAndTime", "GetProfiles", "GetCapabilities", "GetProfiles",
                          "ContinuousMove", "Stop"}));
    const auto requests = camera.requests();
    QCOMPARE(requests[0].auth, Auth::NotRequired);
    QCOMPARE(requests[1].auth, Auth::Stale);
    QCOMPARE(requests[3].auth, Auth::Accepted);
    QCOMPARE(requests[3].username, QStringLiteral("admin"));
    // Values are keyed by the element path below the operation, with @ before an attribute name,
    // and keep the text as sent: "-0.5" is compared as a string, not as a number.
    QCOMPARE(requests[4].values, (FakeOnvifCamera::Values{{"ProfileToken", "ptz_3"},
                                                          {"Velocity/PanTilt@x", "1"},
                                                          {"Velocity/PanTilt@y", "-0.5"},
                                                          {"Velocity/Zoom@x", "0.25"}}));
    QCOMPARE(requests[5].values,
             (FakeOnvifCamera::Values{
                 {"ProfileToken", "ptz_3"}, {"PanTilt", "true"}, {"Zoom", "true"}}));
    // Keep-alive: one connection served everything.
    QCOMPARE(camera.connection_count(), 1);
    // Nothing secret is kept in the record.
    for (const auto& r : requests) {
        QVERIFY2(!FakeOnvifCamera::describe(r).contains(QStringLiteral("secret")),
                 qPrintable(FakeOnvifCamera::describe(r)));
    }
}

void TestFakeOnvifCamera::refused_credentials_data() {
    QTest::addColumn<bool>("with_token");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("type");
    QTest::addColumn<qint64>("clock_offset");
    QTest::addColumn<bool>("replay");
    QTest::addColumn<int>("auth");

    const QString text = QStringLiteral(
        "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
        "#PasswordText");
    // The credentials in this row are good but unused: with_token is false, so no security header
    // is sent.
    QTest::newRow("missing") << false << "admin"
                             << "secret" << DIGEST_TYPE << qint64(0) << false << int(Auth::Missing);
    QTest::newRow("wrong password")
        << true << "admin"
        << "wrong" << DIGEST_TYPE << qint64(0) << false << int(Auth::WrongDigest);
    QTest::newRow("wrong user") << true << "root"
                                << "secret" << DIGEST_TYPE << qint64(0) << false
                                << int(Auth::WrongUser);
    QTest::newRow("plain text") << true << "admin"
                                << "secret" << text << qint64(0) << false << int(Auth::PlainText);
    // Two minutes behind the camera's clock, with a correct digest. This is a much smaller offset
    // than the hour in clock_and_digest() and still has to be refused.
    QTest::newRow("created too early")
        << true << "admin"
        << "secret" << DIGEST_TYPE << qint64(-120) << false << int(Auth::Stale);
    QTest::newRow("replayed nonce")
        << true << "admin"
        << "secret" << DIGEST_TYPE << qint64(0) << true << int(Auth::Replayed);
}

void TestFakeOnvifCamera::refused_credentials() {
    QFETCH(bool, with_token);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, type);
    QFETCH(qint64, clock_offset);
    QFETCH(bool, replay);
    QFETCH(int, auth);

    FakeOnvifCamera camera;
    const QString url = camera.url(QStringLiteral("/onvif/media_service"));
    // The nonce is fixed so that the replay row can send it twice. Created is taken anew in each
    // envelope() call, so the two digests may differ while the nonce stays the same.
    Token token{user, password, clock_offset, QByteArray("0123456789abcdef"), type};
    if (replay) {
        // The first use must succeed, or the nonce would not count as used and the request below
        // would be refused for another reason or not at all.
        QCOMPARE(post(_nam, url, envelope(QStringLiteral("<trt:GetProfiles/>"), token)).status,
                 200);
    }
    Reply r = post(_nam, url,
                   envelope(QStringLiteral("<trt:GetProfiles/>"),
                            with_token ? std::optional<Token>(token) : std::nullopt));
    QCOMPARE(r.status, 400);
    QCOMPARE(element_text(r.body, QStringLiteral("Text")), QStringLiteral("Sender not authorized"));
    QVERIFY(r.body.contains("ter:NotAuthorized"));
    // The client sees the same status and text for every kind of refusal. Only the camera's own
    // record tells a wrong password from a stale or replayed token, so this is the line that
    // separates the rows.
    QCOMPARE(int(camera.requests().last().auth), auth);

    // The status of a refusal can be changed while the camera runs. The same credentials are sent
    // again, and just the status is compared, not the recorded reason.
    camera.set_auth_failure_status(401);
    QCOMPARE(post(_nam, url,
                  envelope(QStringLiteral("<trt:GetProfiles/>"),
                           with_token ? std::optional<Token>(token) : std::nullopt))
                 .status,
             401);
}

void TestFakeOnvifCamera::scripted_failures_data() {
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("status");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    // Selects one extra look at the answer in the chain of comparisons in scripted_failures(). A
    // value that matches none of them leaves the status and the network error as the row's checks.
    QTest::addColumn<QString>("check");

    QTest::newRow("fault") << Script::fault(QStringLiteral("Camera busy")) << 500
                           << QNetworkReply::InternalServerError << "reason";
    QTest::newRow("401") << Script::http_status(401) << 401
                         << QNetworkReply::AuthenticationRequiredError << "";
    QTest::newRow("500") << Script::http_status(500) << 500 << QNetworkReply::InternalServerError
                         << "";
    // Bad XML is still a complete HTTP answer, so the network layer reports 200 and no error. The
    // same holds for the oversized and entity rows; it is the body that has to be examined.
    QTest::newRow("malformed") << Script::malformed() << 200 << QNetworkReply::NoError
                               << "ill-formed";
    QTest::newRow("oversized") << Script::oversized(3 * 1024 * 1024) << 200
                               << QNetworkReply::NoError << "large";
    QTest::newRow("entity bomb") << Script::entity_bomb() << 200 << QNetworkReply::NoError
                                 << "doctype";
    QTest::newRow("slow") << Script::slow(400) << 200 << QNetworkReply::NoError << "slow";
    // Qt resends a request whose connection closed without an answer once,
    // so a reset is scripted for every request here.
    QTest::newRow("reset") << Script::reset() << 0 << QNetworkReply::RemoteHostClosedError
                           << "reset";
}

void TestFakeOnvifCamera::scripted_failures() {
    QFETCH(Script, script);
    QFETCH(int, status);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(QString, check);

    FakeOnvifCamera camera;
    camera.set_presets(QStringLiteral("profile_1"), {{QStringLiteral("1"), QStringLiteral("A")}});
    const QString url = camera.url(QStringLiteral("/onvif/ptz_service"));
    const bool reset = check == QLatin1String("reset");
    // once() limits the script to a single request, so the later request shows the normal
    // behaviour again. The reset script stays active, because Qt's own second attempt would
    // otherwise get a normal answer and hide the reset.
    camera.script(QStringLiteral("GetPresets"), reset ? script : script.once());

    // A wrong password still gets the NotAuthorized fault, not the script.
    Token wrong;
    wrong.password = QStringLiteral("wrong");
    // Credentials are checked before the script, so this request does not use up a script limited
    // to one request.
    Reply refused = post(_nam, url, envelope(get_presets(QStringLiteral("profile_1")), wrong));
    QCOMPARE(refused.status, 400);

    Reply r = post(_nam, url, envelope(get_presets(QStringLiteral("profile_1")), Token{}));
    QVERIFY(!r.timed_out);
    QCOMPARE(r.status, status);
    QCOMPARE(r.error, error);
    if (check == QLatin1String("reason")) {
        QCOMPARE(element_text(r.body, QStringLiteral("Text")), QStringLiteral("Camera busy"));
    } else if (check == QLatin1String("ill-formed")) {
        QVERIFY(!well_formed(r.body));
    } else if (check == QLatin1String("large")) {
        // The size asked for is a lower limit: 3 * 1024 * 1024 = 3145728 bytes. The padding must
        // also leave the XML well-formed, so that a client meets the size and not a parse error.
        QVERIFY(r.body.size() >= 3 * 1024 * 1024);
        QVERIFY(well_formed(r.body));
    } else if (check == QLatin1String("doctype")) {
        QVERIFY(r.body.contains("<!DOCTYPE"));
        QVERIFY(r.body.contains("&e9;"));
    } else if (check == QLatin1String("slow")) {
        // The script delays the answer by 400 ms; asking for 350 leaves some room for timer
        // inaccuracy.
        QVERIFY2(r.elapsed_ms >= 350, qPrintable(QString::number(r.elapsed_ms)));
    }

    // The script applied once; the next request is answered normally.
    if (reset) {
        camera.clear_script();
    }
    Reply next = post(_nam, url, envelope(get_presets(QStringLiteral("profile_1")), Token{}));
    QCOMPARE(next.status, 200);
    QVERIFY(next.body.contains("token=\"1\""));
    // Counts the refused request, the scripted one and the normal one, which makes 3. With a reset
    // the scripted request arrives twice because Qt resends it, which makes 4.
    QCOMPARE(camera.requests(QStringLiteral("GetPresets")).size(), reset ? 4 : 3);
}

void TestFakeOnvifCamera::never_answers_until_released() {
    FakeOnvifCamera camera;
    camera.script(FakeOnvifCamera::ALL, Script::never());
    // The answer is held back, so the short timeout of 300 ms is the expected way out of post().
    Reply r = post(_nam, camera.url(),
                   envelope(QStringLiteral("<tds:GetSystemDateAndTime/>"), std::nullopt), 300);
    QVERIFY(r.timed_out);
    // A request is recorded when it arrives, not when it is answered, so the held one is already
    // listed.
    QCOMPARE(camera.operations(), (QStringList{"GetSystemDateAndTime"}));

    // A held connection is closed on request; a fresh request is held too.
    QNetworkAccessManager nam;
    QNetworkRequest request{QUrl(camera.url())};
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/soap+xml"));
    QNetworkReply* reply =
        nam.post(request, envelope(QStringLiteral("<tds:GetSystemDateAndTime/>"), std::nullopt));
    // Waits until the request has reached the camera: the one given up on above is the first, this
    // is the second. Without the wait the check below would pass simply because nothing had been
    // sent yet.
    QVERIFY(camera.wait_for_requests(2));
    QVERIFY(!reply->isFinished());
    // Released, the request is sent again by Qt and answered.
    camera.clear_script();
    // The script has to be cleared before the connections are closed. In the other order Qt's
    // resent request could still meet the script and be held as well.
    camera.close_held_connections();
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 3000);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // The request given up on, the held one and its resend by Qt.
    QCOMPARE(camera.request_count(), 3);
    delete reply;
}

void TestFakeOnvifCamera::presets_change_as_on_a_camera() {
    FakeOnvifCamera camera;
    camera.set_presets(QStringLiteral("profile_1"), {{QStringLiteral("1"), QStringLiteral("Left")},
                                                     {QStringLiteral("2"), std::nullopt},
                                                     {std::nullopt, QStringLiteral("No token")}});
    const QString url = camera.url(QStringLiteral("/onvif/ptz_service"));
    // Each call builds a new envelope from Token{}, so it has a fresh nonce and is not refused as
    // a replay of the one before.
    auto call = [&](const QString& op) { return post(_nam, url, envelope(op, Token{})); };

    Reply created = call(QStringLiteral("<tptz:SetPreset><tptz:ProfileToken>profile_1"
                                        "</tptz:ProfileToken><tptz:PresetName>Centre"
                                        "</tptz:PresetName></tptz:SetPreset>"));
    QCOMPARE(created.status, 200);
    // Without a PresetToken in the request a new preset is made. Tokens 1 and 2 are in use, and
    // the entry without a token does not get in the way: the camera hands out 3.
    QCOMPARE(element_text(created.body, QStringLiteral("PresetToken")), QStringLiteral("3"));

    Reply renamed = call(QStringLiteral(
        "<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetName>Right"
        "</tptz:PresetName><tptz:PresetToken>2</tptz:PresetToken></tptz:SetPreset>"));
    // With a PresetToken the existing preset is changed instead, and its own token is returned.
    QCOMPARE(element_text(renamed.body, QStringLiteral("PresetToken")), QStringLiteral("2"));
    // The order is part of the check: a renamed preset keeps its place, a new one goes to the end,
    // and the entry without a token is left alone.
    QCOMPARE(camera.presets(QStringLiteral("profile_1")),
             (QList<FakeOnvifCamera::Preset>{{QStringLiteral("1"), QStringLiteral("Left")},
                                             {QStringLiteral("2"), QStringLiteral("Right")},
                                             {std::nullopt, QStringLiteral("No token")},
                                             {QStringLiteral("3"), QStringLiteral("Centre")}}));

    // Faults a camera sends: taken name, unknown preset, unknown profile.
    Reply taken = call(QStringLiteral("<tptz:SetPreset><tptz:ProfileToken>profile_1"
                                      "</tptz:ProfileToken><tptz:PresetName>Left"
                                      "</tptz:PresetName></tptz:SetPreset>"));
    // "Left" already belongs to preset 1, and the request has no token, so it asks for a second
    // preset of that name.
    QCOMPARE(taken.status, 400);
    QVERIFY(taken.body.contains("ter:PresetExist"));
    Reply unknown = call(QStringLiteral("<tptz:GotoPreset><tptz:ProfileToken>profile_1"
                                        "</tptz:ProfileToken><tptz:PresetToken>9"
                                        "</tptz:PresetToken></tptz:GotoPreset>"));
    QVERIFY(unknown.body.contains("ter:NoToken"));
    QVERIFY(call(get_presets(QStringLiteral("nope"))).body.contains("ter:NoProfile"));

    Reply go = call(QStringLiteral("<tptz:GotoPreset><tptz:ProfileToken>profile_1"
                                   "</tptz:ProfileToken><tptz:PresetToken>3"
                                   "</tptz:PresetToken></tptz:GotoPreset>"));
    QCOMPARE(go.status, 200);
    QCOMPARE(camera.last_goto_preset(), QStringLiteral("3"));

    // Scripted answers to SetPreset: no token element, or a given text.
    camera.set_set_preset_answer(FakeOnvifCamera::SetPresetAnswer::Omitted);
    Reply omitted = call(QStringLiteral("<tptz:SetPreset><tptz:ProfileToken>profile_1"
                                        "</tptz:ProfileToken><tptz:PresetName>Four"
                                        "</tptz:PresetName></tptz:SetPreset>"));
    QCOMPARE(omitted.status, 200);
    QVERIFY(!omitted.body.contains("PresetToken"));
    // The recorded values show what the client sent and are not affected by the changed answer: no
    // PresetToken is listed, because none was in the request.
    QCOMPARE(camera.requests().last().values,
             (FakeOnvifCamera::Values{{"ProfileToken", "profile_1"}, {"PresetName", "Four"}}));
}

void TestFakeOnvifCamera::http_digest_challenge() {
    FakeOnvifCamera camera;
    camera.set_http_digest(true);
    QString password = QStringLiteral("secret");
    QNetworkAccessManager nam;
    int challenges = 0;
    // The credentials are supplied from this signal. The lambda captures the counter and the
    // password by reference, so both must outlive the manager's requests; the second half of the
    // test reuses the same two variables.
    connect(&nam, &QNetworkAccessManager::authenticationRequired, this,
            [&](QNetworkReply*, QAuthenticator* auth) {
                ++challenges;
                if (challenges == 1) { // Qt asks again after a refused answer: give up then
                    auth->setUser(QStringLiteral("admin"));
                    auth->setPassword(password);
                }
            });
    Reply ok = post(nam, camera.url(),
                    envelope(QStringLiteral("<tds:GetSystemDateAndTime/>"), std::nullopt));
    QCOMPARE(ok.status, 200);
    QCOMPARE(challenges, 1);
    // One post() leaves at least two records: the first attempt, turned away at the HTTP level,
    // and the repeat with credentials. The repeat counts as NotRequired because the operation
    // needs no UsernameToken even when HTTP digest is on.
    QCOMPARE(camera.requests().first().auth, Auth::HttpRejected);
    QCOMPARE(camera.requests().last().auth, Auth::NotRequired);

    // A manager remembers credentials that worked. With the first one the camera would get the
    // right password without asking, so the wrong password needs a new manager.
    QNetworkAccessManager wrong_nam;
    challenges = 0;
    password = QStringLiteral("wrong");
    connect(&wrong_nam, &QNetworkAccessManager::authenticationRequired, this,
            [&](QNetworkReply*, QAuthenticator* auth) {
                ++challenges;
                if (challenges == 1) {
                    auth->setUser(QStringLiteral("admin"));
                    auth->setPassword(password);
                }
            });
    Reply refused = post(wrong_nam, camera.url(),
                         envelope(QStringLiteral("<tds:GetSystemDateAndTime/>"), std::nullopt));
    QCOMPARE(refused.status, 401);
    QCOMPARE(refused.error, QNetworkReply::AuthenticationRequiredError);
}

void TestFakeOnvifCamera::services_on_their_own_port() {
    FakeOnvifCamera camera;
    const quint16 services = camera.open_service_port();
    QVERIFY(services != 0 && services != camera.port());
    // Opening the service port again returns the port already open instead of a second one.
    QCOMPARE(camera.open_service_port(), services);
    const QString at_services = QStringLiteral("http://127.0.0.1:%1").arg(services);
    QNetworkAccessManager nam;
    // The device service tells where the others are; each port serves its
    // own services only.
    const Reply caps =
        post(nam, camera.url(), envelope(QStringLiteral("<tds:GetCapabilities/>"), Token{}));
    QCOMPARE(caps.status, 200);
    // The first XAddr in the answer is that of the device service, which stays on the main port;
    // the others point to the service port.
    QCOMPARE(element_text(caps.body, QStringLiteral("XAddr")), camera.url());
    QVERIFY2(caps.body.contains((at_services + "/onvif/ptz_service").toUtf8()), caps.body);
    const QByteArray profiles = envelope(QStringLiteral("<trt:GetProfiles/>"), Token{});
    // The same bytes, nonce included, go to both ports. The 404 on the main port must therefore
    // come before the token is processed, or the accepted request on the service port would be a
    // replay.
    QCOMPARE(post(nam, camera.url(QStringLiteral("/onvif/media_service")), profiles).status, 404);
    QCOMPARE(post(nam, at_services + "/onvif/media_service", profiles).status, 200);
    QCOMPARE(post(nam, at_services + "/onvif/device_service",
                  envelope(QStringLiteral("<tds:GetSystemDateAndTime/>"), std::nullopt))
                 .status,
             404);
    // The device request just before got a 404 and left no record: the last entry is still the
    // GetProfiles that was accepted on the service port.
    QCOMPARE(camera.requests().last().operation, QStringLiteral("GetProfiles"));
    QCOMPARE(camera.requests().last().port, services);
    // Another port may be reported in its place.
    camera.set_reported_service_port(1);
    // Only the reported address is checked here. Nothing connects to port 1, so a test can make a
    // client look for services where there are none.
    QVERIFY(post(nam, camera.url(), envelope(QStringLiteral("<tds:GetCapabilities/>"), Token{}))
                .body.contains("http://127.0.0.1:1/onvif/ptz_service"));
    // Or another base altogether, as behind port forwarding.
    camera.set_reported_service_base(QStringLiteral("http://192.168.1.64"));
    QVERIFY(post(nam, camera.url(), envelope(QStringLiteral("<tds:GetCapabilities/>"), Token{}))
                .body.contains("http://192.168.1.64/onvif/ptz_service"));
}

void TestFakeOnvifCamera::late_request_on_a_kept_connection_is_closed_unanswered() {
    constexpr int LATE_MS = 600;
    FakeOnvifCamera camera;
    camera.set_close_late_requests_ms(LATE_MS);
    const QByteArray body = envelope(QStringLiteral("<tds:GetSystemDateAndTime/>"), std::nullopt);
    // Written by hand over a plain socket, because Qt's network manager would answer a closed
    // connection by resending on a new one, and the close would stay hidden. There is no
    // Connection: close, so the socket stays open between requests.
    const QByteArray request = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/soap+xml\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), camera.port());
    QVERIFY(socket.waitForConnected(3000));
    // The first request of a connection is read however long it took.
    QThread::msleep(LATE_MS + 100);
    socket.write(request);
    // The blocking socket calls here run no event loop, so this works only if the camera serves
    // from another thread.
    QVERIFY(read_answer(socket).startsWith("HTTP/1.1 200 "));
    // The next one at once is read too.
    socket.write(request);
    QVERIFY(read_answer(socket).startsWith("HTTP/1.1 200 "));
    // After a pause the request meets the camera's idle time-out.
    QThread::msleep(LATE_MS + 100);
    socket.write(request);
    // An empty result could also mean that 3 s passed. The socket state checked next tells that
    // the camera really closed the connection.
    QCOMPARE(read_answer(socket), QByteArray());
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    // The late request is not among the recorded ones; it shows up in its own counter only.
    QCOMPARE(camera.request_count(), 2);
    QCOMPARE(camera.late_request_close_count(), 1);
}

void TestFakeOnvifCamera::protocol_errors_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected"); ///< in the answer's body

    // Builds a request with the right Content-Length. Connection: close makes the camera end the
    // connection after its answer, which is how the reading loop in protocol_errors() notices the
    // end before its time limit.
    auto post_raw = [](const QByteArray& path, const QByteArray& body) {
        return "POST " + path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: application/soap+xml\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    const QByteArray time = envelope(QStringLiteral("<tds:GetSystemDateAndTime/>"), std::nullopt);
    QTest::newRow("in pieces") << post_raw("/onvif/device_service", time) << 200
                               << QByteArray("UTCDateTime");
    QTest::newRow("bad request line") << QByteArray("HELLO\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("chunked") << QByteArray("POST /onvif/device_service HTTP/1.1\r\n"
                                           "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                             << 411 << QByteArray();
    // No body follows: the announced 2000000 bytes alone must lead to the refusal, without the
    // camera waiting for them.
    QTest::newRow("huge body") << QByteArray("POST /onvif/device_service HTTP/1.1\r\n"
                                             "Content-Length: 2000000\r\n\r\n")
                               << 413 << QByteArray();
    QTest::newRow("GET") << QByteArray("GET /onvif/device_service HTTP/1.1\r\n"
                                       "Connection: close\r\n\r\n")
                         << 405 << QByteArray();
    QTest::newRow("unknown path") << post_raw("/index.html", time) << 404 << QByteArray();
    QTest::newRow("SOAP 1.1")
        << post_raw("/onvif/device_service",
                    "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                    "<e:Body/></e:Envelope>")
        << 500 << QByteArray("env:VersionMismatch");
    QTest::newRow("DTD in request")
        << post_raw("/onvif/device_service", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + time) << 400
        << QByteArray("ter:WellFormed");
    // The operation is known and the envelope is valid, but it is sent to the path of another
    // service.
    QTest::newRow("wrong service")
        << post_raw("/onvif/media_service", time) << 500 << QByteArray("ter:ActionNotSupported");
    // The operation's children belong to the service's namespace, deeper
    // elements to the schema's: a camera refuses others.
    QTest::newRow("child in the schema's namespace")
        << post_raw("/onvif/device_service",
                    envelope(QStringLiteral("<tds:GetSystemDateAndTime><tt:Extra/>"
                                            "</tds:GetSystemDateAndTime>"),
                             std::nullopt))
        << 400 << QByteArray("Unexpected element Extra");
    // A is a direct child and belongs in the service's namespace, so it is accepted; B below it
    // should be in the schema's. The message gives the path from the operation down, hence A/B.
    QTest::newRow("grandchild in the service's namespace")
        << post_raw("/onvif/device_service",
                    envelope(QStringLiteral("<tds:GetSystemDateAndTime><tds:A><tds:B/></tds:A>"
                                            "</tds:GetSystemDateAndTime>"),
                             std::nullopt))
        << 400 << QByteArray("Unexpected element A/B");
}

void TestFakeOnvifCamera::protocol_errors() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);

    FakeOnvifCamera camera;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), camera.port());
    QVERIFY(socket.waitForConnected(3000));
    // Sent in three pieces, so that a request split across reads is handled.
    const qsizetype third = request.size() / 3;
    for (const QByteArray& piece :
         {request.left(third), request.mid(third, third), request.mid(2 * third)}) {
        socket.write(piece);
        QVERIFY(socket.waitForBytesWritten(3000));
        // The pause gives each piece time to arrive on its own; sent back to back they could be
        // joined into a single read.
        QTest::qWait(20);
    }
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 3000) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    // The camera may have answered and closed during the last pause, in which case the loop above
    // does not run at all and the whole answer is still in the buffer.
    answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '),
             answer.left(200).constData());
    QVERIFY2(answer.contains(expected), answer.constData());
}

// The moc file included below has to stay after the class: the Q_OBJECT class is defined in this
// source file, and the generated code needs its full definition.
SW_TEST_GUILESS_MAIN(TestFakeOnvifCamera)
#include "test_fake_onvif_camera.moc"
