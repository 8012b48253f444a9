#include "video/ptz/onvif_client.h"

#include "core/loose.h"
#include "video/ptz/http_answer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <array>
#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

namespace spotwarden::video::onvif {

namespace {

const QString SOAP12_NS = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
const QString SOAP11_NS = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
const QString WSSE_NS = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");
const QString WSU_NS = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd");
const QString PASSWORD_DIGEST_TYPE = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest");
const QString BASE64_ENCODING = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0"
    "#Base64Binary");
const QString DEVICE_NS = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
const QString MEDIA_NS = QStringLiteral("http://www.onvif.org/ver10/media/wsdl");
const QString PTZ_NS = QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl");
const QString SCHEMA_NS = QStringLiteral("http://www.onvif.org/ver10/schema");
const QString XSI_NS = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");

constexpr int MAX_DEPTH = 64;
constexpr int MAX_ELEMENTS = 100000;
constexpr int MAX_FAULT_TEXT = 300;
constexpr int INTERRUPT_POLL_MS = 20;
/// The longest a kept connection may have waited idle and still carry the
/// next request. Web servers close an idle connection after a time-out of
/// their own (1 s is the shortest common one); one that fires as our request
/// arrives closes the connection unanswered, and a request is never sent
/// twice. Well within that time-out the race cannot happen; after it, a
/// fresh connection is opened instead.
constexpr qint64 KEEP_ALIVE_IDLE_MS = 500;
/// The most that waits in the socket before it is read into the answer.
constexpr qint64 SOCKET_BUFFER_BYTES = 64 * 1024;

/// A text from the camera made fit for a one-line status: white space
/// collapsed, control characters dropped, length bounded.
QString readable(const QString& text) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), MAX_FAULT_TEXT + 1));
    for (const QChar c : text) {
        if (c.isSpace()) {
            out.append(QLatin1Char(' '));
        } else if (c.category() != QChar::Other_Control) {
            out.append(c);
        }
    }
    out = out.simplified();
    if (out.size() > MAX_FAULT_TEXT) {
        out = out.left(MAX_FAULT_TEXT) + QStringLiteral("...");
    }
    return out;
}

std::string str(const QString& text) {
    return text.toStdString();
}

QString value_text(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    }
    if (value.is_number_float()) {
        return QString::fromStdString(core::float_text(value.get<double>()));
    }
    return core::text_of(value);
}

QString fault_text(const XmlElement& fault) {
    // The most specific code the camera gave (SOAP 1.2: Code/Subcode/...
    // Value; SOAP 1.1: faultcode).
    QString code;
    bool not_authorized = false;
    const XmlElement* c = fault.child(QStringLiteral("Code"));
    while (c) {
        if (const XmlElement* v = c->child(QStringLiteral("Value"));
            v && !v->text.trimmed().isEmpty()) {
            code = v->text.trimmed();
            not_authorized = not_authorized ||
                             code.section(QLatin1Char(':'), -1) == QLatin1String("NotAuthorized");
        }
        c = c->child(QStringLiteral("Subcode"));
    }
    if (code.isEmpty()) {
        if (const XmlElement* fc = fault.child(QStringLiteral("faultcode"))) {
            code = fc->text;
        }
    }
    code = readable(code);
    // The reason: SOAP 1.2 Reason/Text (the first one); SOAP 1.1 faultstring.
    QString reason;
    if (const XmlElement* r = fault.child(QStringLiteral("Reason"))) {
        if (const XmlElement* t = r->child(QStringLiteral("Text"))) {
            reason = t->text;
        }
    }
    if (reason.trimmed().isEmpty()) {
        if (const XmlElement* fs = fault.child(QStringLiteral("faultstring"))) {
            reason = fs->text;
        }
    }
    reason = readable(reason);
    if (reason.isEmpty()) {
        reason = code.isEmpty() ? QStringLiteral("the camera reported a SOAP fault")
                                : QStringLiteral("the camera reported a SOAP fault (%1)").arg(code);
    }
    if (not_authorized) {
        reason += QStringLiteral(" (check the user name and password)");
    }
    return reason;
}

QString http_status_text(int status) {
    if (status == 401) {
        return QStringLiteral("access denied by the camera (HTTP 401): check the user name and "
                              "password");
    }
    if (status == 403) {
        return QStringLiteral("access denied by the camera (HTTP 403)");
    }
    if (status == 404) {
        return QStringLiteral("the camera has no such service (HTTP 404)");
    }
    return QStringLiteral("the camera answered with HTTP status %1").arg(status);
}

/// Reads an optional text as the value of an ONVIF integer field.
std::optional<int> int_of(const XmlElement* e) {
    if (!e) {
        return std::nullopt;
    }
    bool ok = false;
    const int v = e->text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

/// The HTTP Digest challenge the camera gave, answered on every request
/// from then on.
struct DigestChallenge {
    QByteArray realm, nonce, opaque, algorithm;
    bool qop_auth = false;  ///< qop offers "auth"
    bool qop_other = false; ///< qop is given but offers no "auth"
    int count = 0;          ///< requests sent with this nonce
};

/// The Digest challenge of a WWW-Authenticate header (several challenges
/// joined with ", "); nullopt when none is a Digest challenge with a nonce.
std::optional<DigestChallenge> digest_challenge_of(const QByteArray& header) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    QByteArray scheme;
    QHash<QByteArray, QByteArray> params;
    bool digest_seen = false;
    qsizetype i = 0;
    const qsizetype n = header.size();
    while (i < n) {
        while (i < n && (is_space(header[i]) || header[i] == ',')) {
            ++i;
        }
        const qsizetype start = i;
        while (i < n && !is_space(header[i]) && header[i] != ',' && header[i] != '=') {
            ++i;
        }
        const QByteArray token = header.mid(start, i - start).toLower();
        qsizetype j = i;
        while (j < n && is_space(header[j])) {
            ++j;
        }
        if (j < n && header[j] == '=' && !token.isEmpty()) {
            i = j + 1;
            while (i < n && is_space(header[i])) {
                ++i;
            }
            QByteArray value;
            if (i < n && header[i] == '"') {
                for (++i; i < n && header[i] != '"'; ++i) {
                    if (header[i] == '\\' && i + 1 < n) {
                        ++i;
                    }
                    value += header[i];
                }
                ++i;
            } else {
                const qsizetype end = header.indexOf(',', i);
                value = header.mid(i, end < 0 ? -1 : end - i).trimmed();
                i = end < 0 ? n : end;
            }
            if (scheme == "digest" && !params.contains(token)) {
                params.insert(token, value);
            }
            continue;
        }
        if (token.isEmpty()) {
            ++i; // a stray "="
            continue;
        }
        if (digest_seen) {
            break; // the next challenge begins
        }
        scheme = token;
        digest_seen = scheme == "digest";
    }
    if (!digest_seen || params.value("nonce").isEmpty()) {
        return std::nullopt;
    }
    DigestChallenge d;
    d.realm = params.value("realm");
    d.nonce = params.value("nonce");
    d.opaque = params.value("opaque");
    d.algorithm = params.value("algorithm");
    if (params.contains("qop")) {
        for (const QByteArray& q : params.value("qop").split(',')) {
            d.qop_auth = d.qop_auth || q.trimmed().toLower() == "auth";
        }
        d.qop_other = !d.qop_auth;
    }
    return d;
}

} // namespace

// ------------------------------------------------------------------ XmlElement

const XmlElement* XmlElement::child(const QString& local_name) const {
    for (const XmlElement& c : children) {
        if (c.name == local_name) {
            return &c;
        }
    }
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::children_named(const QString& local_name) const {
    std::vector<const XmlElement*> out;
    for (const XmlElement& c : children) {
        if (c.name == local_name) {
            out.push_back(&c);
        }
    }
    return out;
}

std::optional<QString> XmlElement::attribute(const QString& local_name) const {
    for (const auto& [name, value] : attributes) {
        if (name == local_name) {
            return value;
        }
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ parsing

XmlElement parse_soap_body(const QByteArray& document) {
    QXmlStreamReader reader(document);
    reader.setNamespaceProcessing(true);
    std::vector<XmlElement> stack;
    std::optional<XmlElement> root;
    int elements = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        switch (token) {
        case QXmlStreamReader::DTD:
            // SOAP forbids document type declarations; refusing them means no
            // entity of the camera's is ever expanded.
            throw OnvifError("malformed answer from the camera (document type declaration)");
        case QXmlStreamReader::EntityReference:
            throw OnvifError("malformed answer from the camera (undeclared entity)");
        case QXmlStreamReader::StartElement: {
            if (root || static_cast<int>(stack.size()) >= MAX_DEPTH || ++elements > MAX_ELEMENTS) {
                throw OnvifError(root ? "malformed answer from the camera (content after the "
                                        "document)"
                                      : "answer from the camera is nested too deeply");
            }
            XmlElement e;
            e.ns = reader.namespaceUri().toString();
            e.name = reader.name().toString();
            for (const QXmlStreamAttribute& a : reader.attributes()) {
                e.attributes.emplace_back(a.name().toString(), a.value().toString());
                if (a.namespaceUri() == XSI_NS && a.name() == QLatin1String("nil")) {
                    const QString v = a.value().trimmed().toString();
                    e.nil = v == QLatin1String("true") || v == QLatin1String("1");
                }
            }
            stack.push_back(std::move(e));
            break;
        }
        case QXmlStreamReader::Characters:
            if (!stack.empty()) {
                stack.back().text += reader.text();
            }
            break;
        case QXmlStreamReader::EndElement: {
            XmlElement e = std::move(stack.back());
            stack.pop_back();
            if (stack.empty()) {
                root = std::move(e);
            } else {
                stack.back().children.push_back(std::move(e));
            }
            break;
        }
        default:
            break;
        }
    }
    if (reader.hasError()) {
        // The reader's texts are sentences; inside the brackets the full stop
        // would stand before " at line".
        QString why = reader.errorString().trimmed();
        if (why.endsWith(QLatin1Char('.'))) {
            why.chop(1);
        }
        why = readable(why);
        throw OnvifError(str(QStringLiteral("malformed answer from the camera (%1 at line %2)")
                                 .arg(why)
                                 .arg(reader.lineNumber())));
    }
    if (!root || root->name != QLatin1String("Envelope") ||
        (root->ns != SOAP12_NS && root->ns != SOAP11_NS)) {
        throw OnvifError("the camera's answer is not a SOAP envelope");
    }
    const XmlElement* body = nullptr;
    for (const XmlElement& c : root->children) {
        if (c.name == QLatin1String("Body") && c.ns == root->ns) {
            body = &c;
        }
    }
    if (!body) {
        throw OnvifError("the camera's answer has no SOAP body");
    }
    if (body->children.empty()) {
        return XmlElement{};
    }
    const XmlElement& first = body->children.front();
    if (first.name == QLatin1String("Fault") && first.ns == root->ns) {
        throw SoapFault(str(fault_text(first)));
    }
    return first;
}

QByteArray password_digest(const QByteArray& nonce, const QString& created,
                           const QString& password) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(nonce);
    hash.addData(created.toUtf8());
    hash.addData(password.toUtf8());
    return hash.result().toBase64();
}

// ------------------------------------------------------------------ transport

class Transport {
public:
    Transport(const QString& host, std::int64_t port, QString username, QString password,
              int timeout_ms)
        : _username(std::move(username)), _password(std::move(password)), _timeout_ms(timeout_ms) {
        if (port <= 0 || port > 65535) {
            throw OnvifError(str(QStringLiteral("invalid camera port %1").arg(port)));
        }
        _base.setScheme(QStringLiteral("http"));
        _base.setHost(host, QUrl::StrictMode);
        _base.setPort(static_cast<int>(port));
        if (host.isEmpty() || !_base.isValid() || _base.host().isEmpty()) {
            throw OnvifError(str(QStringLiteral("invalid camera host '%1'").arg(readable(host))));
        }
    }

    ~Transport() { _drop_socket(); }

    /// The address of a service that the camera reported, always on our
    /// host, so that requests and credentials go nowhere else. When the
    /// reported host is the camera's own (the one we were given, or the
    /// address our device connection reached), its port is kept: a camera
    /// may serve its services on a second port (a plain-HTTP address
    /// without a port names port 80; any other scheme keeps the device's
    /// port, the one known to speak plain HTTP). Any other host (a camera
    /// behind port forwarding reports its own LAN address) gives the
    /// device's host and port. The reported path and query are kept.
    /// Empty when the address has no path.
    QString address_for(const QString& reported) const {
        const QUrl url(reported.trimmed());
        if (!url.isValid() || url.path().isEmpty()) {
            return {};
        }
        QUrl out = _base;
        if (url.scheme() == QLatin1String("http") && _is_camera_host(url.host())) {
            const int port = url.port(80);
            out.setPort(port > 0 ? port : _base.port());
        }
        out.setPath(url.path());
        out.setQuery(url.query());
        return out.toString();
    }

    QString device_address() const {
        QUrl out = _base;
        out.setPath(QString::fromLatin1(DEVICE_SERVICE_PATH));
        return out.toString();
    }

    /// Sends one operation and returns the answer's body element, which must
    /// be `operation` + "Response". Throws OnvifError.
    /// With `empty_answer_ok`, a 2xx answer without a body (a 204, an empty
    /// 200) is success too and gives an empty element: for operations whose
    /// result is not read.
    XmlElement call(const QString& address, const QString& service_ns, const QString& operation,
                    const Request& request, bool authenticate, bool empty_answer_ok = false) {
        const QByteArray envelope = _envelope(service_ns, operation, request, authenticate);
        const QString action = service_ns + QLatin1Char('/') + operation;
        const QByteArray content_type =
            QStringLiteral("application/soap+xml; charset=utf-8; action=\"%1\"")
                .arg(action)
                .toUtf8();
        const QUrl url(address);
        QByteArray target =
            url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (!target.startsWith('/')) {
            target.prepend('/');
        }
        const int port = url.port(_base.port());
        // A first HTTP Digest challenge (or a stale nonce) is answered once:
        // the camera refused the first request, so it did not carry it out.
        // The challenge outlives the connection: while its nonce is good, a
        // fresh connection costs no refused request.
        Answer answer = _post(port, target, content_type, envelope);
        if (_accept_digest_challenge(answer)) {
            answer = _post(port, target, content_type, envelope);
        }
        return _answer_of(operation, answer.status, answer.body, empty_answer_ok);
    }

    std::int64_t clock_offset = 0;

private:
    /// How waiting for an answer ended.
    enum class Outcome { Pending, Answered, Closed, TimedOut, TooLarge, Malformed, Cancelled };

    struct Answer {
        int status = 0;
        QByteArray challenge; ///< WWW-Authenticate
        QByteArray body;
    };

    /// One POST to `port` and its answer, within one time-out. It is sent
    /// once: on the kept connection when the camera still holds it open,
    /// else on a new one. A connection that ends before the answer fails the
    /// call, never sends it again: the camera may have carried it out (a
    /// second SetPreset would store a second preset). Throws TransportError.
    Answer _post(int port, const QByteArray& target, const QByteArray& content_type,
                 const QByteArray& body) {
        const QDeadlineTimer deadline(_timeout_ms, Qt::PreciseTimer);
        _port = port;
        if (QThread::currentThread()->isInterruptionRequested()) {
            _drop_socket();
            throw TransportError("request cancelled");
        }
        if (!_reusable()) {
            _open_socket();
        }
        QByteArray message = "POST " + target + " HTTP/1.1\r\nHost: " +
                             _url_at(port).authority(QUrl::FullyEncoded).toUtf8() +
                             "\r\nContent-Type: " + content_type +
                             "\r\nContent-Length: " + QByteArray::number(body.size()) +
                             "\r\nAccept-Encoding: identity\r\n";
        if (_digest) {
            message += "Authorization: " + _digest_authorization(target) + "\r\n";
        }
        message += "\r\n" + body;
        HttpAnswerReader reader(ANSWER_LIMIT_BYTES);
        const Outcome outcome = _exchange(message, reader, deadline);
        if (outcome == Outcome::Answered) {
            if (port == _base.port()) {
                _reached = _socket->peerAddress();
            }
            if (reader.keep_alive()) {
                _idle.start();
            } else {
                _drop_socket();
            }
            return {reader.status(), reader.header("www-authenticate"), reader.body()};
        }
        const QAbstractSocket::SocketError error = _socket->error();
        _drop_socket();
        _throw_for(outcome, reader, error);
    }

    /// Whether the kept connection can carry the next request: it leads to
    /// the port of this call, has been idle for less than
    /// KEEP_ALIVE_IDLE_MS, is connected, holds no stray bytes, and the
    /// camera has not closed it while it was idle. Cameras close idle
    /// connections after a while; the end (or a reset) waits in the socket
    /// unseen while no event loop runs, so it is looked for with a peek that
    /// neither waits nor takes a byte.
    bool _reusable() const {
        if (!_socket || _socket_port != _port || !_idle.isValid() ||
            _idle.hasExpired(KEEP_ALIVE_IDLE_MS) ||
            _socket->state() != QAbstractSocket::ConnectedState || _socket->bytesAvailable() > 0) {
            return false;
        }
        const qintptr fd = _socket->socketDescriptor();
        if (fd < 0) {
            return false;
        }
        char byte = 0;
        const ssize_t n = ::recv(static_cast<int>(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Nothing to read yet is the one sign of a live, idle connection;
        // an end of stream, an error or bytes nobody asked for are not.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    void _open_socket() {
        _drop_socket();
        _socket = std::make_unique<QTcpSocket>();
        _socket_port = _port;
        // What the socket holds is read out at once; little waits in it.
        _socket->setReadBufferSize(SOCKET_BUFFER_BYTES);
        _socket->connectToHost(_base.host(), static_cast<quint16>(_port));
    }

    /// Whether a reported host is the camera's own: the host we were given
    /// or the address that our device connection reached.
    bool _is_camera_host(const QString& host) const {
        if (host.isEmpty()) {
            return false;
        }
        if (host.compare(_base.host(), Qt::CaseInsensitive) == 0) {
            return true;
        }
        const QHostAddress address(host);
        return !address.isNull() &&
               (address.isEqual(QHostAddress(_base.host()), QHostAddress::TolerantConversion) ||
                (!_reached.isNull() &&
                 address.isEqual(_reached, QHostAddress::TolerantConversion)));
    }

    /// Our camera's URL with another port.
    QUrl _url_at(int port) const {
        QUrl out = _base;
        out.setPort(port);
        return out;
    }

    /// "host:port" of this call for failure texts; an IPv6 address in
    /// brackets ("[::1]:80").
    QString _where() const { return _url_at(_port).authority(); }

    void _drop_socket() {
        if (_socket) {
            _socket->abort();
            _socket.reset();
        }
    }

    /// Writes the request and runs a local event loop until the answer is
    /// read, the connection ends, the deadline passes, the answer is too
    /// large or unreadable, or the thread is asked to stop.
    Outcome _exchange(const QByteArray& message, HttpAnswerReader& reader,
                      const QDeadlineTimer& deadline) {
        QTcpSocket* socket = _socket.get();
        Outcome outcome = Outcome::Pending;
        QEventLoop loop;
        // Every connection below goes with this object.
        QObject context;
        const auto finish = [&](Outcome why) {
            if (outcome == Outcome::Pending) {
                outcome = why;
                loop.quit();
            }
        };
        const auto pump = [&] {
            while (outcome == Outcome::Pending && socket->bytesAvailable() > 0) {
                switch (reader.feed(socket->read(SOCKET_BUFFER_BYTES))) {
                case HttpAnswerReader::State::Reading:
                    break;
                case HttpAnswerReader::State::Complete:
                    finish(Outcome::Answered);
                    break;
                case HttpAnswerReader::State::TooLarge:
                    finish(Outcome::TooLarge);
                    break;
                case HttpAnswerReader::State::Malformed:
                    finish(Outcome::Malformed);
                    break;
                }
            }
        };
        const auto ended = [&] {
            pump();
            if (outcome == Outcome::Pending) {
                finish(reader.finish_at_close() == HttpAnswerReader::State::Complete
                           ? Outcome::Answered
                           : Outcome::Closed);
            }
        };
        QObject::connect(socket, &QTcpSocket::readyRead, &context, pump);
        QObject::connect(socket, &QTcpSocket::disconnected, &context, ended);
        QObject::connect(socket, &QTcpSocket::errorOccurred, &context, ended);
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &context, [&] { finish(Outcome::TimedOut); });
        QTimer poll;
        poll.setInterval(INTERRUPT_POLL_MS);
        QObject::connect(&poll, &QTimer::timeout, &context, [&] {
            if (QThread::currentThread()->isInterruptionRequested()) {
                finish(Outcome::Cancelled);
            }
        });
        socket->write(message); // buffered while the connection is made
        pump();
        if (outcome == Outcome::Pending && socket->state() == QAbstractSocket::UnconnectedState) {
            ended();
        }
        if (outcome == Outcome::Pending) {
            timer.start(std::max<qint64>(0, deadline.remainingTime()));
            poll.start();
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        return outcome;
    }

    QString _too_large_text() const {
        return QStringLiteral("the camera's answer is larger than %1 MiB")
            .arg(ANSWER_LIMIT_BYTES / (1024 * 1024));
    }

    [[noreturn]] void _throw_for(Outcome outcome, const HttpAnswerReader& reader,
                                 QAbstractSocket::SocketError error) const {
        switch (outcome) {
        case Outcome::Cancelled:
            throw TransportError("request cancelled");
        case Outcome::TimedOut:
            throw TransportError(str(QStringLiteral("no answer from the camera at %1 within %2 s")
                                         .arg(_where())
                                         .arg(_timeout_ms / 1000.0)));
        case Outcome::TooLarge:
            throw TransportError(str(_too_large_text()));
        case Outcome::Malformed:
            throw TransportError(str(reader.error()));
        case Outcome::Pending:
        case Outcome::Answered:
        case Outcome::Closed:
            break;
        }
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            throw TransportError(str(QStringLiteral("connection refused by %1").arg(_where())));
        case QAbstractSocket::HostNotFoundError:
            throw TransportError(str(QStringLiteral("camera host %1 not found").arg(_base.host())));
        case QAbstractSocket::RemoteHostClosedError:
        case QAbstractSocket::UnknownSocketError:
            if (reader.started()) {
                throw TransportError(str(QStringLiteral("the camera at %1 closed the connection "
                                                        "before its answer was complete")
                                             .arg(_where())));
            }
            throw TransportError(
                str(QStringLiteral("the camera at %1 closed the connection").arg(_where())));
        default:
            throw TransportError(str(QStringLiteral("network error talking to %1: %2")
                                         .arg(_where(), readable(_socket_error_text(error)))));
        }
    }

    static QString _socket_error_text(QAbstractSocket::SocketError error) {
        switch (error) {
        case QAbstractSocket::NetworkError:
            return QStringLiteral("the network is unreachable or failed");
        case QAbstractSocket::SocketAccessError:
            return QStringLiteral("not allowed to open a connection");
        case QAbstractSocket::SocketResourceError:
            return QStringLiteral("out of connections");
        default:
            return QStringLiteral("socket error %1").arg(int(error));
        }
    }

    /// True when the answer is a 401 whose HTTP Digest challenge should be
    /// answered: the first one of a call, or a new nonce. Credentials go only
    /// into an HTTP Digest answer: a Basic one would carry the password in
    /// clear over plain HTTP.
    bool _accept_digest_challenge(const Answer& answer) {
        if (answer.status != 401 || _username.isEmpty() || answer.challenge.isEmpty()) {
            return false;
        }
        const std::optional<DigestChallenge> challenge = digest_challenge_of(answer.challenge);
        if (!challenge) {
            if (_digest) {
                return false;
            }
            throw OnvifError("the camera asks for HTTP Basic authentication, which would "
                             "send the password unencrypted; switch on HTTP digest "
                             "authentication on the camera");
        }
        const bool stale = _digest && _digest->nonce != challenge->nonce;
        if (_digest && !stale) {
            return false; // the same nonce refused: the credentials are wrong
        }
        const QByteArray algorithm = challenge->algorithm.toUpper();
        if ((!algorithm.isEmpty() && algorithm != "MD5" && algorithm != "MD5-SESS" &&
             algorithm != "SHA-256" && algorithm != "SHA-256-SESS") ||
            challenge->qop_other) {
            throw OnvifError("the camera asks for a form of HTTP digest authentication that is "
                             "not supported (MD5 or SHA-256 with qop \"auth\" are)");
        }
        _digest = challenge;
        return true;
    }

    QByteArray _digest_authorization(const QByteArray& target) {
        DigestChallenge& d = *_digest;
        ++d.count;
        const QByteArray algorithm = d.algorithm.toUpper();
        const QCryptographicHash::Algorithm hash =
            algorithm.startsWith("SHA-256") ? QCryptographicHash::Sha256 : QCryptographicHash::Md5;
        const auto h = [hash](const QByteArray& data) {
            return QCryptographicHash::hash(data, hash).toHex();
        };
        std::array<quint32, 2> raw{};
        QRandomGenerator::system()->fillRange(raw.data(), raw.size());
        const QByteArray cnonce =
            QByteArray(reinterpret_cast<const char*>(raw.data()), sizeof(raw)).toHex();
        const QByteArray nc = QByteArray::number(d.count, 16).rightJustified(8, '0');
        QByteArray ha1 = h(_username.toUtf8() + ':' + d.realm + ':' + _password.toUtf8());
        if (algorithm.endsWith("-SESS")) {
            ha1 = h(ha1 + ':' + d.nonce + ':' + cnonce);
        }
        const QByteArray ha2 = h("POST:" + target);
        const QByteArray response =
            d.qop_auth ? h(ha1 + ':' + d.nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2)
                       : h(ha1 + ':' + d.nonce + ':' + ha2);
        const auto quoted = [](const QByteArray& v) {
            QByteArray out = v;
            out.replace('\\', "\\\\").replace('"', "\\\"");
            return '"' + out + '"';
        };
        QByteArray out = "Digest username=" + quoted(_username.toUtf8()) +
                         ", realm=" + quoted(d.realm) + ", nonce=" + quoted(d.nonce) +
                         ", uri=" + quoted(target) + ", response=" + quoted(response);
        if (!d.algorithm.isEmpty()) {
            out += ", algorithm=" + d.algorithm;
        }
        if (d.qop_auth) {
            out += ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
        }
        if (!d.opaque.isEmpty()) {
            out += ", opaque=" + quoted(d.opaque);
        }
        return out;
    }

    /// The answer's body element for a 2xx status; otherwise the SOAP fault
    /// the body carries, or an error naming the status.
    static XmlElement _answer_of(const QString& operation, int status, const QByteArray& body,
                                 bool empty_answer_ok) {
        if (status < 200 || status >= 300) {
            // A SOAP fault in the body says more than the status does.
            if (!body.isEmpty()) {
                try {
                    parse_soap_body(body);
                } catch (const SoapFault&) {
                    throw;
                } catch (const OnvifError&) {
                }
            }
            throw OnvifError(str(http_status_text(status)));
        }
        if (body.trimmed().isEmpty()) {
            if (empty_answer_ok) {
                return XmlElement{};
            }
            throw OnvifError("the camera's answer was empty");
        }
        XmlElement answer = parse_soap_body(body);
        if (answer.name != operation + QLatin1String("Response")) {
            throw OnvifError(
                str(QStringLiteral("unexpected answer from the camera to %1").arg(operation)));
        }
        return answer;
    }

    QByteArray _envelope(const QString& service_ns, const QString& operation,
                         const Request& request, bool authenticate) const {
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.writeStartDocument();
        w.writeNamespace(SOAP12_NS, QStringLiteral("s"));
        w.writeStartElement(SOAP12_NS, QStringLiteral("Envelope"));
        if (authenticate && !_username.isEmpty()) {
            std::array<quint32, 4> raw{};
            QRandomGenerator::system()->fillRange(raw.data(), raw.size());
            const QByteArray nonce(reinterpret_cast<const char*>(raw.data()),
                                   static_cast<qsizetype>(raw.size() * sizeof(quint32)));
            const QString created = QDateTime::currentDateTimeUtc()
                                        .addSecs(clock_offset)
                                        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
                                    QLatin1Char('Z');
            w.writeNamespace(WSSE_NS, QStringLiteral("wsse"));
            w.writeNamespace(WSU_NS, QStringLiteral("wsu"));
            w.writeStartElement(SOAP12_NS, QStringLiteral("Header"));
            w.writeStartElement(WSSE_NS, QStringLiteral("Security"));
            w.writeStartElement(WSSE_NS, QStringLiteral("UsernameToken"));
            w.writeTextElement(WSSE_NS, QStringLiteral("Username"), _username);
            w.writeStartElement(WSSE_NS, QStringLiteral("Password"));
            w.writeAttribute(QStringLiteral("Type"), PASSWORD_DIGEST_TYPE);
            w.writeCharacters(QString::fromLatin1(password_digest(nonce, created, _password)));
            w.writeEndElement();
            w.writeStartElement(WSSE_NS, QStringLiteral("Nonce"));
            w.writeAttribute(QStringLiteral("EncodingType"), BASE64_ENCODING);
            w.writeCharacters(QString::fromLatin1(nonce.toBase64()));
            w.writeEndElement();
            w.writeTextElement(WSU_NS, QStringLiteral("Created"), created);
            w.writeEndElement(); // UsernameToken
            w.writeEndElement(); // Security
            w.writeEndElement(); // Header
        }
        w.writeStartElement(SOAP12_NS, QStringLiteral("Body"));
        w.writeNamespace(service_ns, QStringLiteral("op"));
        w.writeNamespace(SCHEMA_NS, QStringLiteral("tt"));
        w.writeStartElement(service_ns, operation);
        if (request.is_object()) {
            for (const auto& [key, value] : request.items()) {
                const QString name = QString::fromStdString(key);
                if (value.is_object()) {
                    w.writeStartElement(service_ns, name);
                    for (const auto& [inner_key, inner] : value.items()) {
                        w.writeStartElement(SCHEMA_NS, QString::fromStdString(inner_key));
                        if (inner.is_object()) {
                            for (const auto& [attr, attr_value] : inner.items()) {
                                w.writeAttribute(QString::fromStdString(attr),
                                                 value_text(attr_value));
                            }
                        } else {
                            w.writeCharacters(value_text(inner));
                        }
                        w.writeEndElement();
                    }
                    w.writeEndElement();
                } else {
                    w.writeTextElement(service_ns, name, value_text(value));
                }
            }
        }
        w.writeEndElement(); // operation
        w.writeEndElement(); // Body
        w.writeEndElement(); // Envelope
        w.writeEndDocument();
        return out;
    }

    QUrl _base;    ///< the camera's host and device port
    int _port = 0; ///< the port of the call being made
    QString _username;
    QString _password;
    int _timeout_ms;
    std::unique_ptr<QTcpSocket> _socket;
    int _socket_port = 0;  ///< where _socket leads
    QElapsedTimer _idle;   ///< since _socket carried its last answer
    QHostAddress _reached; ///< the address of the device service's connection
    std::optional<DigestChallenge> _digest;
};

// ------------------------------------------------------------------ services

MediaService::MediaService(std::shared_ptr<Transport> transport, QString address)
    : _transport(std::move(transport)), _address(std::move(address)) {}

std::vector<MediaProfile> MediaService::GetProfiles() {
    const XmlElement answer = _transport->call(_address, MEDIA_NS, QStringLiteral("GetProfiles"),
                                               Request::object(), true);
    std::vector<MediaProfile> out;
    for (const XmlElement* p : answer.children_named(QStringLiteral("Profiles"))) {
        MediaProfile profile;
        profile.token = p->attribute(QStringLiteral("token"));
        const XmlElement* ptz = p->child(QStringLiteral("PTZConfiguration"));
        profile.has_ptz_configuration = ptz && !ptz->nil;
        out.push_back(std::move(profile));
    }
    return out;
}

PtzService::PtzService(std::shared_ptr<Transport> transport, QString address)
    : _transport(std::move(transport)), _address(std::move(address)) {}

void PtzService::ContinuousMove(const Request& request) {
    _transport->call(_address, PTZ_NS, QStringLiteral("ContinuousMove"), request, true, true);
}

void PtzService::Stop(const Request& request) {
    _transport->call(_address, PTZ_NS, QStringLiteral("Stop"), request, true, true);
}

std::vector<PresetRecord> PtzService::GetPresets(const Request& request) {
    const XmlElement answer =
        _transport->call(_address, PTZ_NS, QStringLiteral("GetPresets"), request, true);
    std::vector<PresetRecord> out;
    for (const XmlElement* p : answer.children_named(QStringLiteral("Preset"))) {
        PresetRecord preset;
        preset.token = p->attribute(QStringLiteral("token"));
        if (const XmlElement* name = p->child(QStringLiteral("Name"))) {
            preset.name = name->text;
        }
        out.push_back(std::move(preset));
    }
    return out;
}

void PtzService::GotoPreset(const Request& request) {
    _transport->call(_address, PTZ_NS, QStringLiteral("GotoPreset"), request, true, true);
}

std::optional<QString> PtzService::SetPreset(const Request& request) {
    const XmlElement answer =
        _transport->call(_address, PTZ_NS, QStringLiteral("SetPreset"), request, true);
    if (const XmlElement* token = answer.child(QStringLiteral("PresetToken"))) {
        return token->text;
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ camera

OnvifCamera::OnvifCamera(const QString& host, std::int64_t port, const QString& username,
                         const QString& password, int timeout_ms)
    : _transport(std::make_shared<Transport>(host, port, username, password, timeout_ms)) {
    // The camera's clock first: the password digest carries a time that the
    // camera checks against its own clock.
    try {
        const XmlElement answer =
            _transport->call(_transport->device_address(), DEVICE_NS,
                             QStringLiteral("GetSystemDateAndTime"), Request::object(), false);
        const XmlElement* sdt = answer.child(QStringLiteral("SystemDateAndTime"));
        const XmlElement* utc = sdt ? sdt->child(QStringLiteral("UTCDateTime")) : nullptr;
        const XmlElement* date = utc ? utc->child(QStringLiteral("Date")) : nullptr;
        const XmlElement* time = utc ? utc->child(QStringLiteral("Time")) : nullptr;
        if (date && time) {
            const QDate d(int_of(date->child(QStringLiteral("Year"))).value_or(0),
                          int_of(date->child(QStringLiteral("Month"))).value_or(0),
                          int_of(date->child(QStringLiteral("Day"))).value_or(0));
            const QTime t(int_of(time->child(QStringLiteral("Hour"))).value_or(-1),
                          int_of(time->child(QStringLiteral("Minute"))).value_or(-1),
                          int_of(time->child(QStringLiteral("Second"))).value_or(-1));
            const QDateTime camera_now(d, t, Qt::UTC);
            if (camera_now.isValid()) {
                _transport->clock_offset = QDateTime::currentDateTimeUtc().secsTo(camera_now);
            }
        }
    } catch (const TransportError&) {
        throw;
    } catch (const OnvifError&) {
        // A camera that does not tell its time is taken to run on ours.
    }
    if (!_read_capabilities()) {
        try {
            _read_services();
        } catch (const TransportError&) {
            throw;
        } catch (const OnvifError&) {
            // Reported as a missing service when it is asked for.
        }
    }
}

OnvifCamera::~OnvifCamera() = default;

bool OnvifCamera::_read_capabilities() {
    Request request = Request::object();
    request["Category"] = "All";
    XmlElement answer;
    try {
        answer = _transport->call(_transport->device_address(), DEVICE_NS,
                                  QStringLiteral("GetCapabilities"), request, true);
    } catch (const TransportError&) {
        throw;
    } catch (const OnvifError&) {
        // Some cameras offer only GetServices; try that, but report this
        // failure (a refused password, as a rule) if that fails too.
        const std::exception_ptr first = std::current_exception();
        try {
            _read_services();
        } catch (const TransportError&) {
            throw;
        } catch (const OnvifError&) {
            std::rethrow_exception(first);
        }
        return true;
    }
    const XmlElement* caps = answer.child(QStringLiteral("Capabilities"));
    const auto xaddr = [&](const char* name) -> QString {
        const XmlElement* service = caps ? caps->child(QString::fromLatin1(name)) : nullptr;
        const XmlElement* x = service ? service->child(QStringLiteral("XAddr")) : nullptr;
        return x ? _transport->address_for(x->text) : QString();
    };
    _media_address = xaddr("Media");
    _ptz_address = xaddr("PTZ");
    return !_media_address.isEmpty() || !_ptz_address.isEmpty();
}

void OnvifCamera::_read_services() {
    Request request = Request::object();
    request["IncludeCapability"] = false;
    const XmlElement answer = _transport->call(_transport->device_address(), DEVICE_NS,
                                               QStringLiteral("GetServices"), request, true);
    for (const XmlElement* service : answer.children_named(QStringLiteral("Service"))) {
        const XmlElement* ns = service->child(QStringLiteral("Namespace"));
        const XmlElement* x = service->child(QStringLiteral("XAddr"));
        if (!ns || !x) {
            continue;
        }
        const QString service_ns = ns->text.trimmed();
        if (service_ns == MEDIA_NS && _media_address.isEmpty()) {
            _media_address = _transport->address_for(x->text);
        } else if (service_ns == PTZ_NS && _ptz_address.isEmpty()) {
            _ptz_address = _transport->address_for(x->text);
        }
    }
}

std::shared_ptr<MediaService> OnvifCamera::create_media_service() {
    if (_media_address.isEmpty()) {
        throw OnvifError("the camera offers no media service");
    }
    return std::make_shared<MediaService>(_transport, _media_address);
}

std::shared_ptr<PtzService> OnvifCamera::create_ptz_service() {
    if (_ptz_address.isEmpty()) {
        throw OnvifError("the camera offers no PTZ service");
    }
    return std::make_shared<PtzService>(_transport, _ptz_address);
}

std::int64_t OnvifCamera::clock_offset_seconds() const {
    return _transport->clock_offset;
}

} // namespace spotwarden::video::onvif
