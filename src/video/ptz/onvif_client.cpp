#include "video/ptz/onvif_client.h"

#include "core/loose.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <array>
#include <exception>
#include <nlohmann/json.hpp>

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
/// How far beyond the answer limit the access manager may read.
constexpr qint64 READ_AHEAD_BYTES = 1024 * 1024;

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

/// Whether a WWW-Authenticate header (several challenges joined with ", ")
/// offers the Digest scheme.
bool offers_digest(const QByteArray& header) {
    static const QRegularExpression digest(QStringLiteral("(?:^|,)\\s*Digest(?:\\s|$)"),
                                           QRegularExpression::CaseInsensitiveOption);
    return digest.match(QString::fromLatin1(header)).hasMatch();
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
        throw OnvifError(str(QStringLiteral("malformed answer from the camera (%1 at line %2)")
                                 .arg(readable(reader.errorString()))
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
        _where = QStringLiteral("%1:%2").arg(_base.host()).arg(port);
        _network = std::make_unique<QNetworkAccessManager>();
        QObject::connect(
            _network.get(), &QNetworkAccessManager::authenticationRequired, _network.get(),
            [this](QNetworkReply* reply, QAuthenticator* auth) { _answer_challenge(reply, auth); });
    }

    ~Transport() {
        // Replies are children of the manager and go with it.
        _network.reset();
    }

    /// http://host:port with the path (and query) of `address`.
    QString address_for(const QString& reported) const {
        const QUrl url(reported.trimmed());
        if (!url.isValid() || url.path().isEmpty()) {
            return {};
        }
        QUrl out = _base;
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
    XmlElement call(const QString& address, const QString& service_ns, const QString& operation,
                    const Request& request, bool authenticate) {
        if (QThread::currentThread()->isInterruptionRequested()) {
            throw TransportError("request cancelled");
        }
        const std::unique_ptr<QNetworkReply> reply(
            _network->post(_http_request(address, service_ns, operation),
                           _envelope(service_ns, operation, request, authenticate)));
        const Outcome outcome = _wait_for(reply.get());
        _throw_unless_answered(reply.get(), outcome);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (_accept_digest_challenge(reply.get(), status)) {
            return call(address, service_ns, operation, request, authenticate);
        }
        return _answer_of(operation, status, _read_body(reply.get()));
    }

    std::int64_t clock_offset = 0;

private:
    /// How waiting for an answer ended.
    enum class Outcome { Finished, TimedOut, TooLarge, Cancelled };

    QNetworkRequest _http_request(const QString& address, const QString& service_ns,
                                  const QString& operation) const {
        const QString action = service_ns + QLatin1Char('/') + operation;
        QNetworkRequest http{QUrl(address)};
        http.setHeader(
            QNetworkRequest::ContentTypeHeader,
            QStringLiteral("application/soap+xml; charset=utf-8; action=\"%1\"").arg(action));
        http.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          QNetworkRequest::ManualRedirectPolicy);
        http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // Plain answers only: the size limit then bounds what is held.
        http.setRawHeader("Accept-Encoding", "identity");
        return http;
    }

    /// Runs a local event loop until the reply finishes, the time-out passes,
    /// the answer grows beyond the limit, or the thread is asked to stop
    /// while the reply still waits. Every way but Finished aborts the reply.
    Outcome _wait_for(QNetworkReply* r) {
        // However the answer is framed (with a length or chunked without
        // one), little more than the limit is read: the access manager reads
        // ahead no further than its read buffer, a little larger than the
        // limit so that an answer beyond it shows (the manager's count of
        // what it handed over may fall a little short of its buffer). The
        // manager passes the size on to its HTTP thread only once the request
        // has started there, after this call returns: so it is set again once
        // this thread's loop runs, and when the headers arrive.
        const auto limit_reading = [r] {
            r->setReadBufferSize(ANSWER_LIMIT_BYTES + READ_AHEAD_BYTES);
        };
        limit_reading();
        QMetaObject::invokeMethod(r, limit_reading, Qt::QueuedConnection);
        Outcome outcome = Outcome::Finished;
        const auto end_with = [&outcome, r](Outcome why) {
            if (outcome == Outcome::Finished && !r->isFinished()) {
                outcome = why;
                r->abort();
            }
        };
        QThread* thread = QThread::currentThread();
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QTimer poll;
        poll.setInterval(INTERRUPT_POLL_MS);
        const auto check_size = [&] {
            const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
            if ((length.isValid() && length.toLongLong() > ANSWER_LIMIT_BYTES) ||
                r->bytesAvailable() > ANSWER_LIMIT_BYTES) {
                end_with(Outcome::TooLarge);
            }
        };
        // Our connections to the reply; the manager keeps its own.
        const QMetaObject::Connection watches[] = {
            QObject::connect(&deadline, &QTimer::timeout, r, [&] { end_with(Outcome::TimedOut); }),
            QObject::connect(&poll, &QTimer::timeout, r,
                             [&] {
                                 if (thread->isInterruptionRequested()) {
                                     end_with(Outcome::Cancelled);
                                 }
                             }),
            QObject::connect(r, &QNetworkReply::metaDataChanged, r, limit_reading),
            QObject::connect(r, &QNetworkReply::metaDataChanged, r, check_size),
            QObject::connect(r, &QNetworkReply::readyRead, r, check_size),
            QObject::connect(r, &QNetworkReply::downloadProgress, r,
                             [&](qint64 received, qint64) {
                                 if (received > ANSWER_LIMIT_BYTES) {
                                     end_with(Outcome::TooLarge);
                                 }
                             }),
            QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit)};
        _current = r;
        _challenges = 0;
        if (!r->isFinished()) {
            deadline.start(_timeout_ms);
            poll.start();
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        _current = nullptr;
        for (const QMetaObject::Connection& c : watches) {
            QObject::disconnect(c);
        }
        return outcome;
    }

    QString _too_large_text() const {
        return QStringLiteral("the camera's answer is larger than %1 MiB")
            .arg(ANSWER_LIMIT_BYTES / (1024 * 1024));
    }

    /// Throws TransportError unless the camera gave an HTTP answer.
    void _throw_unless_answered(QNetworkReply* r, Outcome outcome) const {
        switch (outcome) {
        case Outcome::Cancelled:
            throw TransportError("request cancelled");
        case Outcome::TimedOut:
            throw TransportError(str(QStringLiteral("no answer from the camera at %1 within %2 s")
                                         .arg(_where)
                                         .arg(_timeout_ms / 1000.0)));
        case Outcome::TooLarge:
            throw TransportError(str(_too_large_text()));
        case Outcome::Finished:
            break;
        }
        if (!r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            throw TransportError(str(_network_error_text(r)));
        }
    }

    /// True when the camera asks for HTTP Digest for the first time: the
    /// call is then sent again, and its challenge answered. Credentials go
    /// only into an HTTP Digest answer: a Basic one would carry the password
    /// in clear over plain HTTP.
    bool _accept_digest_challenge(QNetworkReply* r, int status) {
        const QByteArray challenge = r->rawHeader("WWW-Authenticate");
        if (status != 401 || _username.isEmpty() || _digest_allowed || challenge.isEmpty()) {
            return false;
        }
        if (!offers_digest(challenge)) {
            throw OnvifError("the camera asks for HTTP Basic authentication, which would "
                             "send the password unencrypted; switch on HTTP digest "
                             "authentication on the camera");
        }
        _digest_allowed = true;
        return true;
    }

    QByteArray _read_body(QNetworkReply* r) const {
        QByteArray body = r->read(ANSWER_LIMIT_BYTES + 1);
        if (body.size() > ANSWER_LIMIT_BYTES) {
            throw TransportError(str(_too_large_text()));
        }
        return body;
    }

    /// The answer's body element for a 2xx status; otherwise the SOAP fault
    /// the body carries, or an error naming the status.
    static XmlElement _answer_of(const QString& operation, int status, const QByteArray& body) {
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

    void _answer_challenge(QNetworkReply* reply, QAuthenticator* auth) {
        // Answer the camera's HTTP challenge once per call; a second challenge
        // means the credentials were refused, and the call fails with 401.
        if (reply != _current || _username.isEmpty() || !_digest_allowed || _challenges++ > 0) {
            return;
        }
        auth->setUser(_username);
        auth->setPassword(_password);
    }

    QString _network_error_text(QNetworkReply* reply) const {
        switch (reply->error()) {
        case QNetworkReply::ConnectionRefusedError:
            return QStringLiteral("connection refused by %1").arg(_where);
        case QNetworkReply::HostNotFoundError:
            return QStringLiteral("camera host %1 not found").arg(_base.host());
        case QNetworkReply::RemoteHostClosedError:
            return QStringLiteral("the camera at %1 closed the connection").arg(_where);
        case QNetworkReply::TimeoutError:
            return QStringLiteral("no answer from the camera at %1").arg(_where);
        case QNetworkReply::OperationCanceledError:
            return QStringLiteral("request cancelled");
        default:
            return QStringLiteral("network error talking to %1: %2")
                .arg(_where, readable(reply->errorString()));
        }
    }

    QUrl _base;
    QString _where;
    QString _username;
    QString _password;
    int _timeout_ms;
    std::unique_ptr<QNetworkAccessManager> _network;
    QNetworkReply* _current = nullptr;
    int _challenges = 0;
    /// Set once the camera has asked for HTTP Digest: from then on its
    /// challenges are answered.
    bool _digest_allowed = false;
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
    _transport->call(_address, PTZ_NS, QStringLiteral("ContinuousMove"), request, true);
}

void PtzService::Stop(const Request& request) {
    _transport->call(_address, PTZ_NS, QStringLiteral("Stop"), request, true);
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
    _transport->call(_address, PTZ_NS, QStringLiteral("GotoPreset"), request, true);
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
