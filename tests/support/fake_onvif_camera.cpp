#include "fake_onvif_camera.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>
#include <cstdlib>
#include <functional>

#include <sys/socket.h>

namespace spotwarden::testing {

namespace {

const QString NS_SOAP12 = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
const QString NS_SOAP11 = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
const QString NS_TDS = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
const QString NS_TRT = QStringLiteral("http://www.onvif.org/ver10/media/wsdl");
const QString NS_TPTZ = QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl");
const QString NS_TT = QStringLiteral("http://www.onvif.org/ver10/schema");
const QString NS_TER = QStringLiteral("http://www.onvif.org/ver10/error");
const QString NS_WSSE = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");
const QString NS_WSU = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd");
const QString PASSWORD_DIGEST = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest");
const QString PASSWORD_TEXT = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordText");

constexpr qsizetype MAX_HEADER_BYTES = 64 * 1024;
constexpr qsizetype MAX_BODY_BYTES = 1024 * 1024;
const QString DIGEST_REALM = QStringLiteral("Fake ONVIF Camera");

struct ServiceInfo {
    QString path;
    QString service;
    QString ns;
    QStringList operations;
};

const QList<ServiceInfo>& services() {
    static const QList<ServiceInfo> list = {
        {QStringLiteral("/onvif/device_service"),
         QStringLiteral("device"),
         NS_TDS,
         {QStringLiteral("GetSystemDateAndTime"), QStringLiteral("GetCapabilities"),
          QStringLiteral("GetServices"), QStringLiteral("GetDeviceInformation")}},
        {QStringLiteral("/onvif/media_service"),
         QStringLiteral("media"),
         NS_TRT,
         {QStringLiteral("GetProfiles")}},
        {QStringLiteral("/onvif/ptz_service"),
         QStringLiteral("ptz"),
         NS_TPTZ,
         {QStringLiteral("GetPresets"), QStringLiteral("GotoPreset"), QStringLiteral("SetPreset"),
          QStringLiteral("RemovePreset"), QStringLiteral("ContinuousMove"), QStringLiteral("Stop"),
          QStringLiteral("GetStatus")}},
    };
    return list;
}

const ServiceInfo* service_for_path(const QString& path) {
    for (const auto& s : services()) {
        if (s.path == path) {
            return &s;
        }
    }
    return nullptr;
}

/// A SOAP request as read from the body.
struct SoapRequest {
    bool xml_ok = false;  ///< well-formed, no DTD, a SOAP 1.2 Envelope with a Body
    bool soap11 = false;  ///< an Envelope of SOAP 1.1
    QString operation;    ///< local name of the Body's first child
    QString operation_ns; ///< its namespace
    FakeOnvifCamera::Values values;
    bool has_token = false; ///< a wsse:UsernameToken was present
    QString username;
    QString password; ///< kept only while the request is judged
    QString password_type;
    bool has_password = false;
    QString nonce_b64;
    QString nonce_encoding;
    bool has_nonce = false;
    QString created;
    bool has_created = false;
};

SoapRequest parse_soap(const QByteArray& body) {
    SoapRequest r;
    QXmlStreamReader xml(body);
    xml.setNamespaceProcessing(true);
    QStringList stack;           // local names from the Envelope down
    QStringList op_path;         // local names below the operation element
    QList<bool> op_has_children; // per open element below the operation
    QList<QString> op_text;
    bool in_body = false;
    bool in_op = false;
    bool op_done = false;
    bool envelope_seen = false;
    bool body_seen = false;
    QString token_field; // the UsernameToken child being read

    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            return SoapRequest{}; // no DTDs in SOAP messages
        }
        if (token == QXmlStreamReader::StartElement) {
            const QString name = xml.name().toString();
            const QString ns = xml.namespaceUri().toString();
            if (stack.isEmpty()) {
                if (name != QLatin1String("Envelope")) {
                    return SoapRequest{};
                }
                if (ns == NS_SOAP11) {
                    r.soap11 = true;
                    return r;
                }
                if (ns != NS_SOAP12) {
                    return SoapRequest{};
                }
                envelope_seen = true;
            } else if (stack.size() == 1 && ns == NS_SOAP12 && name == QLatin1String("Body")) {
                in_body = true;
                body_seen = true;
            } else if (in_body && stack.size() == 2 && !in_op && !op_done) {
                in_op = true;
                r.operation = name;
                r.operation_ns = ns;
            } else if (in_op) {
                if (!op_has_children.isEmpty()) {
                    op_has_children.last() = true;
                }
                op_path.append(name);
                op_has_children.append(false);
                op_text.append(QString());
            }
            if (in_op && !op_path.isEmpty()) {
                const QString path = op_path.join(QLatin1Char('/'));
                for (const auto& attr : xml.attributes()) {
                    r.values.append({path + QLatin1Char('@') + attr.name().toString(),
                                     attr.value().toString()});
                }
            }
            // Security header fields.
            if (!in_body && ns == NS_WSSE && name == QLatin1String("UsernameToken")) {
                r.has_token = true;
            } else if (!in_body && r.has_token && stack.size() >= 3) {
                if (ns == NS_WSSE && name == QLatin1String("Username")) {
                    token_field = QStringLiteral("Username");
                } else if (ns == NS_WSSE && name == QLatin1String("Password")) {
                    token_field = QStringLiteral("Password");
                    r.has_password = true;
                    r.password_type = xml.attributes().value(QStringLiteral("Type")).toString();
                } else if (ns == NS_WSSE && name == QLatin1String("Nonce")) {
                    token_field = QStringLiteral("Nonce");
                    r.has_nonce = true;
                    r.nonce_encoding =
                        xml.attributes().value(QStringLiteral("EncodingType")).toString();
                } else if (ns == NS_WSU && name == QLatin1String("Created")) {
                    token_field = QStringLiteral("Created");
                    r.has_created = true;
                }
            }
            stack.append(name);
        } else if (token == QXmlStreamReader::Characters) {
            if (in_op && !op_text.isEmpty()) {
                op_text.last() += xml.text();
            } else if (!token_field.isEmpty()) {
                const QString text = xml.text().toString();
                if (token_field == QLatin1String("Username")) {
                    r.username += text;
                } else if (token_field == QLatin1String("Password")) {
                    r.password += text;
                } else if (token_field == QLatin1String("Nonce")) {
                    r.nonce_b64 += text;
                } else {
                    r.created += text;
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            token_field.clear();
            if (in_op) {
                if (op_path.isEmpty()) {
                    in_op = false;
                    op_done = true;
                } else {
                    const bool has_children = op_has_children.takeLast();
                    const QString text = op_text.takeLast();
                    const QString path = op_path.join(QLatin1Char('/'));
                    op_path.removeLast();
                    if (!has_children) {
                        // Leaf: its text; an element with attributes only gives
                        // its attribute entries.
                        const bool had_attrs =
                            !r.values.isEmpty() &&
                            r.values.last().first.startsWith(path + QLatin1Char('@'));
                        if (!text.trimmed().isEmpty() || !had_attrs) {
                            r.values.append({path, text});
                        }
                    }
                }
            }
            if (!stack.isEmpty()) {
                stack.removeLast();
            }
            if (stack.size() == 1) {
                in_body = false;
            }
        }
    }
    if (xml.hasError() || !envelope_seen || !body_seen) {
        SoapRequest bad;
        return bad;
    }
    r.xml_ok = true;
    return r;
}

QString hex_md5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

/// Parses `Digest a="b", c=d, ...` into its fields (lower-case names).
QHash<QString, QString> parse_digest_header(const QByteArray& header) {
    QHash<QString, QString> fields;
    QByteArray rest = header.trimmed();
    if (!rest.toLower().startsWith("digest ")) {
        return fields;
    }
    rest = rest.mid(7);
    qsizetype i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == ',')) {
            ++i;
        }
        const qsizetype eq = rest.indexOf('=', i);
        if (eq < 0) {
            break;
        }
        const QString key = QString::fromLatin1(rest.mid(i, eq - i).trimmed()).toLower();
        i = eq + 1;
        QString value;
        if (i < rest.size() && rest[i] == '"') {
            ++i;
            while (i < rest.size() && rest[i] != '"') {
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    ++i;
                }
                value += QLatin1Char(rest[i]);
                ++i;
            }
            ++i; // closing quote
        } else {
            const qsizetype end = rest.indexOf(',', i);
            value = QString::fromLatin1(rest.mid(i, end < 0 ? -1 : end - i).trimmed());
            i = end < 0 ? rest.size() : end;
        }
        fields.insert(key, value);
    }
    return fields;
}

} // namespace

// =====================================================================
// The server: lives on its own thread; state shared under `mutex`.
// =====================================================================

class FakeOnvifCameraServer : public QObject {
public:
    using Script = FakeOnvifCamera::Script;
    using Request = FakeOnvifCamera::Request;
    using Auth = FakeOnvifCamera::Auth;

    struct Connection {
        int id = 0;
        QByteArray buffer;
        bool busy = false; ///< a delayed answer is pending or the request is held
    };

    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray content_type = "application/soap+xml; charset=utf-8";
        QList<QPair<QByteArray, QByteArray>> headers;
        bool never = false;
        bool reset = false;
        int delay_ms = 0;
    };

    // ---- shared state (guarded by mutex) ----
    mutable QMutex mutex;
    QString username = QStringLiteral("admin");
    QString password = QStringLiteral("secret");
    bool require_auth = true;
    QStringList unauthenticated = {QStringLiteral("GetSystemDateAndTime")};
    int auth_failure_status = 400;
    qint64 clock_offset = 0;
    int created_window = 30;
    bool reject_replayed = true;
    bool http_digest = false;
    QList<FakeOnvifCamera::Profile> profiles = {
        {QStringLiteral("profile_1"), QStringLiteral("MainStream"), true}};
    QHash<QString, QList<FakeOnvifCamera::Preset>> presets;
    FakeOnvifCamera::SetPresetAnswer set_preset_answer = FakeOnvifCamera::SetPresetAnswer::Stored;
    QString set_preset_text;
    bool advertise_ptz = true;
    QString service_host = QStringLiteral("127.0.0.1");
    QHash<QString, Script> scripts;
    QHash<QString, Script> scripts_before_auth;
    QSet<QByteArray> used_nonces;
    QByteArray last_accepted_nonce; ///< of the request being judged
    QSet<QString> digest_nonces;
    bool moving = false;
    QString last_goto;
    QList<Request> requests;
    int connection_count = 0;
    int open_connections = 0;
    quint16 port = 0;
    std::function<void(const QString&)> on_request; // set by the facade

    // ---- server-thread only ----
    QTcpServer* tcp = nullptr;
    QHash<QTcpSocket*, Connection> connections;
    QList<QPointer<QTimer>> timers;

    void start() {
        tcp = new QTcpServer(this);
        if (tcp->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
            QMutexLocker lock(&mutex);
            port = tcp->serverPort();
        } else {
            qWarning("fake ONVIF camera: cannot listen: %s", qPrintable(tcp->errorString()));
        }
        QObject::connect(tcp, &QTcpServer::newConnection, this, [this] { on_new_connection(); });
    }

    void shutdown() {
        for (const auto& t : std::as_const(timers)) {
            delete t.data();
        }
        timers.clear();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            it.key()->disconnect(this);
            it.key()->abort();
            delete it.key();
        }
        connections.clear();
        delete tcp;
        tcp = nullptr;
        QMutexLocker lock(&mutex);
        open_connections = 0;
    }

    void close_busy() {
        const auto sockets = connections.keys();
        for (QTcpSocket* socket : sockets) {
            if (connections.value(socket).busy) {
                socket->abort();
            }
        }
    }

    void on_new_connection() {
        while (QTcpSocket* socket = tcp->nextPendingConnection()) {
            Connection c;
            {
                QMutexLocker lock(&mutex);
                c.id = ++connection_count;
                ++open_connections;
            }
            connections.insert(socket, c);
            QObject::connect(socket, &QTcpSocket::readyRead, this,
                             [this, socket] { on_ready_read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, this,
                             [this, socket] { drop(socket); });
        }
    }

    void drop(QTcpSocket* socket) {
        if (connections.remove(socket) > 0) {
            QMutexLocker lock(&mutex);
            --open_connections;
        }
        socket->disconnect(this);
        socket->deleteLater();
    }

    void on_ready_read(QTcpSocket* socket) {
        auto it = connections.find(socket);
        if (it == connections.end()) {
            return;
        }
        it->buffer += socket->readAll();
        if (it->busy && it->buffer.size() > MAX_HEADER_BYTES + MAX_BODY_BYTES) {
            // A client that keeps sending while its request is held.
            socket->abort();
            return;
        }
        process(socket);
    }

    static QByteArray reason_phrase(int status) {
        switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
        }
    }

    void write_answer(QTcpSocket* socket, const Answer& a, bool close_after) {
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason_phrase(a.status) + "\r\n";
        head += "Server: fake-onvif-camera\r\n";
        head += "Content-Type: " + a.content_type + "\r\n";
        head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
        for (const auto& h : a.headers) {
            head += h.first + ": " + h.second + "\r\n";
        }
        head += close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        head += "\r\n";
        socket->write(head);
        socket->write(a.body);
        if (close_after) {
            socket->disconnectFromHost();
        }
    }

    static void reset_socket(QTcpSocket* socket) {
        const qintptr fd = socket->socketDescriptor();
        if (fd >= 0) {
            linger l{};
            l.l_onoff = 1;
            l.l_linger = 0;
            ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        socket->abort();
    }

    /// Handles complete requests in the buffer, one at a time.
    void process(QTcpSocket* socket) {
        while (true) {
            auto it = connections.find(socket);
            if (it == connections.end() || it->busy) {
                return;
            }
            Connection& c = *it;
            const qsizetype head_end = c.buffer.indexOf("\r\n\r\n");
            if (head_end < 0) {
                if (c.buffer.size() > MAX_HEADER_BYTES) {
                    refuse(c, socket, 413, "request header too large");
                }
                return;
            }
            const QList<QByteArray> lines = c.buffer.left(head_end).split('\n');
            const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
            QHash<QByteArray, QByteArray> headers;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon > 0) {
                    headers.insert(line.left(colon).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
                }
            }
            if (request_line.size() != 3 || !request_line[2].startsWith("HTTP/1.")) {
                refuse(c, socket, 400, "bad request line");
                return;
            }
            if (headers.value("transfer-encoding").toLower().contains("chunked")) {
                refuse(c, socket, 411, "chunked bodies are not accepted");
                return;
            }
            bool length_ok = true;
            const qint64 length = headers.contains("content-length")
                                      ? headers.value("content-length").toLongLong(&length_ok)
                                      : 0;
            if (!length_ok || length < 0) {
                refuse(c, socket, 400, "bad Content-Length");
                return;
            }
            if (length > MAX_BODY_BYTES) {
                refuse(c, socket, 413, "request body too large");
                return;
            }
            const qsizetype total = head_end + 4 + length;
            if (c.buffer.size() < total) {
                return;
            }
            const QByteArray body = c.buffer.mid(head_end + 4, length);
            c.buffer.remove(0, total);
            const bool close_after =
                headers.value("connection").toLower() == "close" || request_line[2] == "HTTP/1.0";
            const Answer a =
                handle(c.id, request_line[0], QString::fromLatin1(request_line[1]), headers, body);
            carry_out(socket, a, close_after);
        }
    }

    void carry_out(QTcpSocket* socket, const Answer& a, bool close_after) {
        auto it = connections.find(socket);
        if (it == connections.end()) {
            return;
        }
        if (a.never) {
            it->busy = true;
            return;
        }
        if (a.delay_ms > 0) {
            it->busy = true;
            QPointer<QTcpSocket> guard(socket);
            Answer now = a;
            now.delay_ms = 0;
            // A timer owned here (not a free single-shot), so that shutdown
            // can end it on this thread.
            auto* timer = new QTimer(this);
            timer->setSingleShot(true);
            timers.append(timer);
            QObject::connect(timer, &QTimer::timeout, this, [this, timer, guard, now, close_after] {
                timers.removeAll(timer);
                timer->deleteLater();
                if (!guard || !connections.contains(guard.data())) {
                    return;
                }
                connections[guard.data()].busy = false;
                carry_out(guard.data(), now, close_after);
                if (guard && connections.contains(guard.data())) {
                    process(guard.data());
                }
            });
            timer->start(a.delay_ms);
            return;
        }
        if (a.reset) {
            it->busy = true;
            reset_socket(socket);
            return;
        }
        if (close_after) {
            it->busy = true;
        }
        write_answer(socket, a, close_after); // may drop the connection at once
    }

    /// Answers a request that cannot be read and closes the connection.
    void refuse(Connection& c, QTcpSocket* socket, int status, const QByteArray& text) {
        c.buffer.clear();
        c.busy = true;
        write_answer(socket, plain(status, text), true); // `c` may be gone after this
    }

    // ------------------------------------------------------------- answers

    static Answer plain(int status, const QByteArray& text) {
        Answer a;
        a.status = status;
        a.body = text + '\n';
        a.content_type = "text/plain; charset=utf-8";
        return a;
    }

    using BodyWriter = std::function<void(QXmlStreamWriter&)>;

    static QByteArray envelope(const BodyWriter& body) {
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.writeStartDocument();
        w.writeNamespace(NS_SOAP12, QStringLiteral("env"));
        w.writeNamespace(NS_TDS, QStringLiteral("tds"));
        w.writeNamespace(NS_TRT, QStringLiteral("trt"));
        w.writeNamespace(NS_TPTZ, QStringLiteral("tptz"));
        w.writeNamespace(NS_TT, QStringLiteral("tt"));
        w.writeNamespace(NS_TER, QStringLiteral("ter"));
        w.writeStartElement(NS_SOAP12, QStringLiteral("Envelope"));
        w.writeEmptyElement(NS_SOAP12, QStringLiteral("Header"));
        w.writeStartElement(NS_SOAP12, QStringLiteral("Body"));
        body(w);
        w.writeEndElement();
        w.writeEndElement();
        w.writeEndDocument();
        return out;
    }

    static Answer soap(const BodyWriter& body) {
        Answer a;
        a.body = envelope(body);
        return a;
    }

    /// A SOAP 1.2 fault; `subcode` may name nested subcodes joined by "/".
    static Answer fault(const QString& code, const QString& subcode, const QString& reason,
                        int status = 0) {
        Answer a;
        a.status = status > 0 ? status : (code.endsWith(QLatin1String("Sender")) ? 400 : 500);
        a.body = envelope([&](QXmlStreamWriter& w) {
            w.writeStartElement(NS_SOAP12, QStringLiteral("Fault"));
            w.writeStartElement(NS_SOAP12, QStringLiteral("Code"));
            w.writeTextElement(NS_SOAP12, QStringLiteral("Value"), code);
            const QStringList subs =
                subcode.isEmpty() ? QStringList{} : subcode.split(QLatin1Char('/'));
            for (const auto& s : subs) {
                w.writeStartElement(NS_SOAP12, QStringLiteral("Subcode"));
                w.writeTextElement(NS_SOAP12, QStringLiteral("Value"), s);
            }
            for (qsizetype i = 0; i < subs.size(); ++i) {
                w.writeEndElement();
            }
            w.writeEndElement(); // Code
            w.writeStartElement(NS_SOAP12, QStringLiteral("Reason"));
            w.writeStartElement(NS_SOAP12, QStringLiteral("Text"));
            w.writeAttribute(QStringLiteral("xml:lang"), QStringLiteral("en"));
            w.writeCharacters(reason);
            w.writeEndElement();
            w.writeEndElement(); // Reason
            w.writeEndElement(); // Fault
        });
        return a;
    }

    static QString ns_prefix(const QString& service) {
        if (service == QLatin1String("device")) {
            return QStringLiteral("tds");
        }
        return service == QLatin1String("media") ? QStringLiteral("trt") : QStringLiteral("tptz");
    }

    static Answer scripted(const Script& s, const QString& operation, const QString& service) {
        Answer a;
        switch (s.kind) {
        case Script::Kind::Answer:
            break; // not used
        case Script::Kind::Never:
            a.never = true;
            break;
        case Script::Kind::Fault:
            a = fault(s.code, s.subcode, s.reason, s.status);
            break;
        case Script::Kind::HttpStatus:
            a = plain(s.status > 0 ? s.status : 500,
                      "HTTP " + QByteArray::number(s.status) + " scripted");
            break;
        case Script::Kind::Malformed: {
            const QString p = ns_prefix(service);
            a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<env:Envelope xmlns:env=\"" +
                     NS_SOAP12.toUtf8() + "\" xmlns:" + p.toUtf8() + "=\"" +
                     (service == QLatin1String("device")  ? NS_TDS
                      : service == QLatin1String("media") ? NS_TRT
                                                          : NS_TPTZ)
                         .toUtf8() +
                     "\"><env:Body><" + p.toUtf8() + ':' + operation.toUtf8() +
                     "Response><broken attr=\"1></env:Body";
            break;
        }
        case Script::Kind::Oversized: {
            QByteArray head = envelope([&](QXmlStreamWriter& w) {
                w.writeStartElement(service == QLatin1String("device")  ? NS_TDS
                                    : service == QLatin1String("media") ? NS_TRT
                                                                        : NS_TPTZ,
                                    operation + QStringLiteral("Response"));
                w.writeComment(QStringLiteral("PAD"));
                w.writeEndElement();
            });
            const qsizetype at = head.indexOf("PAD");
            const qint64 pad = std::max<qint64>(0, s.size - head.size() + 3);
            a.body = head.left(at) + QByteArray(pad, 'x') + head.mid(at + 3);
            break;
        }
        case Script::Kind::Reset:
            a.reset = true;
            break;
        case Script::Kind::EntityBomb: {
            QByteArray dtd = "<!DOCTYPE env:Envelope [\n<!ENTITY e0 \"lol\">\n";
            for (int i = 1; i <= 9; ++i) {
                QByteArray refs;
                for (int k = 0; k < 10; ++k) {
                    refs += "&e" + QByteArray::number(i - 1) + ';';
                }
                dtd += "<!ENTITY e" + QByteArray::number(i) + " \"" + refs + "\">\n";
            }
            dtd += "]>\n";
            const QByteArray p = ns_prefix(service).toUtf8();
            QByteArray inner;
            if (operation == QLatin1String("GetPresets")) {
                inner = "<tptz:Preset token=\"&e9;\"><tt:Name>&e9;</tt:Name></tptz:Preset>";
            } else if (operation == QLatin1String("GetProfiles")) {
                inner = "<trt:Profiles token=\"&e9;\"><tt:Name>&e9;</tt:Name></trt:Profiles>";
            } else if (operation == QLatin1String("SetPreset")) {
                inner = "<tptz:PresetToken>&e9;</tptz:PresetToken>";
            } else {
                inner = "<tt:Name>&e9;</tt:Name>";
            }
            a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + dtd +
                     "<env:Envelope xmlns:env=\"" + NS_SOAP12.toUtf8() + "\" xmlns:tds=\"" +
                     NS_TDS.toUtf8() + "\" xmlns:trt=\"" + NS_TRT.toUtf8() + "\" xmlns:tptz=\"" +
                     NS_TPTZ.toUtf8() + "\" xmlns:tt=\"" + NS_TT.toUtf8() + "\"><env:Body><" + p +
                     ':' + operation.toUtf8() + "Response>" + inner + "</" + p + ':' +
                     operation.toUtf8() + "Response></env:Body></env:Envelope>";
            break;
        }
        }
        a.delay_ms = s.kind == Script::Kind::Never ? 0 : s.delay_ms;
        return a;
    }

    /// Takes the script for `operation` from `table` (named first, then ALL);
    /// counts down its uses. Needs the mutex.
    static std::optional<Script> take_script(QHash<QString, Script>& table,
                                             const QString& operation) {
        for (const QString& key : {operation, FakeOnvifCamera::ALL}) {
            auto it = table.find(key);
            if (it == table.end()) {
                continue;
            }
            Script s = *it;
            if (it->times > 0 && --it->times == 0) {
                table.erase(it);
            }
            return s;
        }
        return std::nullopt;
    }

    QDateTime camera_now() const { // needs the mutex
        return QDateTime::currentDateTimeUtc().addSecs(clock_offset);
    }

    /// Judges the UsernameToken. Needs the mutex. Records an accepted nonce.
    Auth judge(const SoapRequest& r) {
        if (!r.has_token) {
            return Auth::Missing;
        }
        if (!r.has_password || !r.has_nonce || !r.has_created) {
            return Auth::Malformed;
        }
        if (r.password_type == PASSWORD_TEXT) {
            return Auth::PlainText;
        }
        if (r.password_type != PASSWORD_DIGEST) {
            return Auth::Malformed;
        }
        const auto nonce = QByteArray::fromBase64Encoding(r.nonce_b64.trimmed().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
        if (!nonce || nonce.decoded.isEmpty()) {
            return Auth::Malformed;
        }
        const QString created_text = r.created.trimmed();
        QDateTime created = QDateTime::fromString(created_text, Qt::ISODateWithMs);
        if (!created.isValid()) {
            created = QDateTime::fromString(created_text, Qt::ISODate);
        }
        if (!created.isValid()) {
            return Auth::Malformed;
        }
        if (r.username != username) {
            return Auth::WrongUser;
        }
        const QByteArray expected =
            QCryptographicHash::hash(nonce.decoded + r.created.toUtf8() + password.toUtf8(),
                                     QCryptographicHash::Sha1)
                .toBase64();
        if (r.password.trimmed().toLatin1() != expected) {
            return Auth::WrongDigest;
        }
        if (std::llabs(created.secsTo(camera_now())) > created_window) {
            return Auth::Stale;
        }
        if (reject_replayed && used_nonces.contains(nonce.decoded)) {
            return Auth::Replayed;
        }
        used_nonces.insert(nonce.decoded);
        last_accepted_nonce = nonce.decoded;
        return Auth::Accepted;
    }

    /// HTTP Digest check (RFC 2617); needs the mutex.
    bool http_digest_ok(const QByteArray& method, const QString& uri, const QByteArray& header) {
        const auto f = parse_digest_header(header);
        if (f.isEmpty() || f.value(QStringLiteral("username")) != username ||
            f.value(QStringLiteral("realm")) != DIGEST_REALM ||
            !digest_nonces.contains(f.value(QStringLiteral("nonce"))) ||
            f.value(QStringLiteral("uri")) != uri) {
            return false;
        }
        const QString ha1 = hex_md5(
            (username + QLatin1Char(':') + DIGEST_REALM + QLatin1Char(':') + password).toUtf8());
        const QString ha2 = hex_md5(method + ':' + uri.toUtf8());
        const QString qop = f.value(QStringLiteral("qop"));
        QString expected;
        if (qop.isEmpty()) {
            expected = hex_md5(
                (ha1 + QLatin1Char(':') + f.value(QStringLiteral("nonce")) + QLatin1Char(':') + ha2)
                    .toUtf8());
        } else {
            expected = hex_md5((ha1 + QLatin1Char(':') + f.value(QStringLiteral("nonce")) +
                                QLatin1Char(':') + f.value(QStringLiteral("nc")) +
                                QLatin1Char(':') + f.value(QStringLiteral("cnonce")) +
                                QLatin1Char(':') + qop + QLatin1Char(':') + ha2)
                                   .toUtf8());
        }
        return expected == f.value(QStringLiteral("response"));
    }

    Answer digest_challenge() { // needs the mutex
        const QString nonce =
            QString::fromLatin1(QByteArray::number(QRandomGenerator::global()->generate64(), 16));
        digest_nonces.insert(nonce);
        Answer a = plain(401, "authentication required");
        a.headers.append(qMakePair(QByteArray("WWW-Authenticate"),
                                   "Digest realm=\"" + DIGEST_REALM.toUtf8() +
                                       "\", qop=\"auth\", algorithm=MD5, nonce=\"" +
                                       nonce.toLatin1() + "\""));
        return a;
    }

    Answer handle(int connection, const QByteArray& method, const QString& target,
                  const QHash<QByteArray, QByteArray>& headers, const QByteArray& body) {
        const ServiceInfo* service = service_for_path(target);
        if (!service) {
            return plain(404, "no such service");
        }
        if (method != "POST") {
            Answer a = plain(405, "POST only");
            a.headers.append(qMakePair(QByteArray("Allow"), QByteArray("POST")));
            return a;
        }
        SoapRequest soap = parse_soap(body);
        Request rec;
        rec.connection = connection;
        rec.path = target;
        rec.service = service->service;
        rec.operation = soap.xml_ok ? soap.operation : QString();
        rec.values = soap.values;
        rec.username = soap.username;
        const QByteArray content_type = headers.value("content-type");
        const qsizetype action_at = content_type.toLower().indexOf("action=");
        if (action_at >= 0) {
            QByteArray action = content_type.mid(action_at + 7);
            const qsizetype semi = action.indexOf(';');
            if (semi >= 0) {
                action = action.left(semi);
            }
            rec.soap_action = QString::fromUtf8(action.trimmed()).remove(QLatin1Char('"'));
        }

        Answer answer;
        std::function<void(const QString&)> notify;
        {
            QMutexLocker lock(&mutex);
            notify = on_request;
            bool http_ok = true;
            if (http_digest) {
                http_ok = http_digest_ok(method, target, headers.value("authorization"));
            }
            const bool needs_auth =
                require_auth && soap.xml_ok && !unauthenticated.contains(soap.operation);
            if (!http_ok) {
                rec.auth = Auth::HttpRejected;
            } else if (needs_auth) {
                last_accepted_nonce.clear();
                rec.auth = judge(soap);
            } else {
                rec.auth = Auth::NotRequired;
            }
            soap.password.clear();
            requests.append(rec);
            answer = decide(*service, soap, rec.auth, http_ok);
            if (answer.reset && !last_accepted_nonce.isEmpty()) {
                // A reset request counts as never processed: the client's
                // resend of the same envelope is not a replay.
                used_nonces.remove(last_accepted_nonce);
            }
            last_accepted_nonce.clear();
        }
        if (notify) {
            notify(rec.operation);
        }
        return answer;
    }

    /// The answer to a recorded request. Needs the mutex.
    Answer decide(const ServiceInfo& service, const SoapRequest& soap, Auth auth, bool http_ok) {
        if (!http_ok) {
            return digest_challenge();
        }
        if (soap.soap11) {
            return fault(QStringLiteral("env:VersionMismatch"), {},
                         QStringLiteral("SOAP 1.2 envelope expected"));
        }
        if (!soap.xml_ok || soap.operation.isEmpty()) {
            return fault(QStringLiteral("env:Sender"), QStringLiteral("ter:WellFormed"),
                         QStringLiteral("Well-formed SOAP 1.2 message expected"));
        }
        if (auto s = take_script(scripts_before_auth, soap.operation)) {
            if (s->kind != Script::Kind::Answer) {
                return scripted(*s, soap.operation, service.service);
            }
            if (s->delay_ms > 0) {
                Answer a = operate(service, soap, auth);
                a.delay_ms = s->delay_ms;
                return a;
            }
        }
        return operate(service, soap, auth);
    }

    Answer operate(const ServiceInfo& service, const SoapRequest& soap, Auth auth) {
        if (auth != Auth::Accepted && auth != Auth::NotRequired) {
            return fault(QStringLiteral("env:Sender"), QStringLiteral("ter:NotAuthorized"),
                         QStringLiteral("Sender not authorized"), auth_failure_status);
        }
        int delay = 0;
        if (auto s = take_script(scripts, soap.operation)) {
            if (s->kind != Script::Kind::Answer) {
                return scripted(*s, soap.operation, service.service);
            }
            delay = s->delay_ms;
        }
        Answer a = serve(service, soap);
        a.delay_ms = delay;
        return a;
    }

    // ------------------------------------------------------------- operations

    static QString value_of(const SoapRequest& r, const QString& key, bool* present = nullptr) {
        for (const auto& v : r.values) {
            if (v.first == key) {
                if (present) {
                    *present = true;
                }
                return v.second;
            }
        }
        if (present) {
            *present = false;
        }
        return {};
    }

    QString base_url() const { // needs the mutex
        return QStringLiteral("http://%1:%2").arg(service_host).arg(port);
    }

    static Answer action_not_supported() {
        return fault(QStringLiteral("env:Receiver"), QStringLiteral("ter:ActionNotSupported"),
                     QStringLiteral("Optional Action Not Implemented"));
    }

    Answer serve(const ServiceInfo& service, const SoapRequest& r) { // needs the mutex
        if (!service.operations.contains(r.operation) || r.operation_ns != service.ns) {
            return action_not_supported();
        }
        if (service.service == QLatin1String("ptz") && !advertise_ptz) {
            return action_not_supported();
        }
        const QString op = r.operation;
        if (op == QLatin1String("GetSystemDateAndTime")) {
            return get_system_date_and_time();
        }
        if (op == QLatin1String("GetCapabilities")) {
            return get_capabilities();
        }
        if (op == QLatin1String("GetServices")) {
            return get_services();
        }
        if (op == QLatin1String("GetDeviceInformation")) {
            return soap([](QXmlStreamWriter& w) {
                w.writeStartElement(NS_TDS, QStringLiteral("GetDeviceInformationResponse"));
                w.writeTextElement(NS_TDS, QStringLiteral("Manufacturer"),
                                   QStringLiteral("Spotwarden Test"));
                w.writeTextElement(NS_TDS, QStringLiteral("Model"),
                                   QStringLiteral("Simulated PTZ"));
                w.writeTextElement(NS_TDS, QStringLiteral("FirmwareVersion"),
                                   QStringLiteral("1.0"));
                w.writeTextElement(NS_TDS, QStringLiteral("SerialNumber"), QStringLiteral("0001"));
                w.writeTextElement(NS_TDS, QStringLiteral("HardwareId"), QStringLiteral("1"));
                w.writeEndElement();
            });
        }
        if (op == QLatin1String("GetProfiles")) {
            return get_profiles();
        }
        // PTZ operations name a profile that must exist and have PTZ.
        bool has_profile = false;
        const QString profile_token = value_of(r, QStringLiteral("ProfileToken"), &has_profile);
        const FakeOnvifCamera::Profile* profile = nullptr;
        for (const auto& p : profiles) {
            if (p.token && *p.token == profile_token) {
                profile = &p;
                break;
            }
        }
        if (!has_profile || !profile) {
            return fault(QStringLiteral("env:Sender"),
                         QStringLiteral("ter:InvalidArgVal/ter:NoProfile"),
                         QStringLiteral("The requested profile token ProfileToken does not "
                                        "exist."));
        }
        if (!profile->ptz) {
            return fault(QStringLiteral("env:Sender"),
                         QStringLiteral("ter:InvalidArgVal/ter:NoPTZProfile"),
                         QStringLiteral("The requested profile token does not reference a PTZ "
                                        "configuration."));
        }
        QList<FakeOnvifCamera::Preset>& list = presets[profile_token];
        if (op == QLatin1String("GetPresets")) {
            return soap([&](QXmlStreamWriter& w) {
                w.writeStartElement(NS_TPTZ, QStringLiteral("GetPresetsResponse"));
                for (const auto& p : list) {
                    w.writeStartElement(NS_TPTZ, QStringLiteral("Preset"));
                    if (p.token) {
                        w.writeAttribute(QStringLiteral("token"), *p.token);
                    }
                    if (p.name) {
                        w.writeTextElement(NS_TT, QStringLiteral("Name"), *p.name);
                    }
                    w.writeEndElement();
                }
                w.writeEndElement();
            });
        }
        auto find_preset = [&](const QString& token) -> qsizetype {
            for (qsizetype i = 0; i < list.size(); ++i) {
                if (list[i].token && *list[i].token == token) {
                    return i;
                }
            }
            return -1;
        };
        const Answer no_token =
            fault(QStringLiteral("env:Sender"), QStringLiteral("ter:InvalidArgVal/ter:NoToken"),
                  QStringLiteral("The requested preset token does not exist."));
        if (op == QLatin1String("GotoPreset")) {
            const QString token = value_of(r, QStringLiteral("PresetToken"));
            if (find_preset(token) < 0) {
                return no_token;
            }
            last_goto = token;
            moving = false;
            return empty_response(QStringLiteral("GotoPresetResponse"));
        }
        if (op == QLatin1String("RemovePreset")) {
            const qsizetype at = find_preset(value_of(r, QStringLiteral("PresetToken")));
            if (at < 0) {
                return no_token;
            }
            list.removeAt(at);
            return empty_response(QStringLiteral("RemovePresetResponse"));
        }
        if (op == QLatin1String("SetPreset")) {
            return set_preset(r, list, find_preset, no_token);
        }
        if (op == QLatin1String("ContinuousMove")) {
            const QStringList keys = {QStringLiteral("Velocity/PanTilt@x"),
                                      QStringLiteral("Velocity/PanTilt@y"),
                                      QStringLiteral("Velocity/Zoom@x")};
            bool any = false;
            for (const auto& key : keys) {
                bool present = false;
                const QString text = value_of(r, key, &present);
                if (!present) {
                    continue;
                }
                any = true;
                bool ok = false;
                const double v = text.trimmed().toDouble(&ok);
                if (!ok || !std::isfinite(v) || v < -1.0 || v > 1.0) {
                    return fault(QStringLiteral("env:Sender"),
                                 QStringLiteral("ter:InvalidArgVal/ter:InvalidVelocity"),
                                 QStringLiteral("The requested velocity is out of bounds."));
                }
            }
            if (!any) {
                return fault(QStringLiteral("env:Sender"),
                             QStringLiteral("ter:InvalidArgVal/ter:InvalidVelocity"),
                             QStringLiteral("The requested velocity is missing."));
            }
            moving = true;
            return empty_response(QStringLiteral("ContinuousMoveResponse"));
        }
        if (op == QLatin1String("Stop")) {
            moving = false;
            return empty_response(QStringLiteral("StopResponse"));
        }
        if (op == QLatin1String("GetStatus")) {
            const bool m = moving;
            const QString now = camera_now().toString(Qt::ISODate);
            return soap([&](QXmlStreamWriter& w) {
                w.writeStartElement(NS_TPTZ, QStringLiteral("GetStatusResponse"));
                w.writeStartElement(NS_TPTZ, QStringLiteral("PTZStatus"));
                w.writeStartElement(NS_TT, QStringLiteral("MoveStatus"));
                const QString state = m ? QStringLiteral("MOVING") : QStringLiteral("IDLE");
                w.writeTextElement(NS_TT, QStringLiteral("PanTilt"), state);
                w.writeTextElement(NS_TT, QStringLiteral("Zoom"), state);
                w.writeEndElement();
                w.writeTextElement(NS_TT, QStringLiteral("UtcTime"), now);
                w.writeEndElement();
                w.writeEndElement();
            });
        }
        return action_not_supported();
    }

    static Answer empty_response(const QString& name) {
        return soap([&](QXmlStreamWriter& w) { w.writeEmptyElement(NS_TPTZ, name); });
    }

    template <typename Find>
    Answer set_preset(const SoapRequest& r, QList<FakeOnvifCamera::Preset>& list, Find find_preset,
                      const Answer& no_token) {
        bool has_token = false;
        bool has_name = false;
        const QString token = value_of(r, QStringLiteral("PresetToken"), &has_token);
        const QString name = value_of(r, QStringLiteral("PresetName"), &has_name);
        qsizetype at = -1;
        if (has_token) {
            at = find_preset(token);
            if (at < 0) {
                return no_token;
            }
        }
        if (has_name) {
            for (qsizetype i = 0; i < list.size(); ++i) {
                if (i != at && list[i].name && *list[i].name == name) {
                    return fault(QStringLiteral("env:Sender"),
                                 QStringLiteral("ter:InvalidArgVal/ter:PresetExist"),
                                 QStringLiteral("The requested name already exist for another "
                                                "preset."));
                }
            }
        }
        QString stored;
        if (at >= 0) {
            stored = token;
            if (has_name) {
                list[at].name = name;
            }
        } else {
            long long next = 1;
            for (const auto& p : list) {
                bool ok = false;
                const long long n = p.token ? p.token->toLongLong(&ok) : 0;
                if (ok && n >= next) {
                    next = n + 1;
                }
            }
            stored = QString::number(next);
            list.append({stored, has_name ? name : QStringLiteral("Preset ") + stored});
        }
        const auto mode = set_preset_answer;
        const QString text =
            mode == FakeOnvifCamera::SetPresetAnswer::Text ? set_preset_text : stored;
        return soap([&](QXmlStreamWriter& w) {
            w.writeStartElement(NS_TPTZ, QStringLiteral("SetPresetResponse"));
            if (mode != FakeOnvifCamera::SetPresetAnswer::Omitted) {
                w.writeTextElement(NS_TPTZ, QStringLiteral("PresetToken"), text);
            }
            w.writeEndElement();
        });
    }

    Answer get_system_date_and_time() const { // needs the mutex
        const QDateTime now = camera_now();
        return soap([&](QXmlStreamWriter& w) {
            w.writeStartElement(NS_TDS, QStringLiteral("GetSystemDateAndTimeResponse"));
            w.writeStartElement(NS_TDS, QStringLiteral("SystemDateAndTime"));
            w.writeTextElement(NS_TT, QStringLiteral("DateTimeType"), QStringLiteral("Manual"));
            w.writeTextElement(NS_TT, QStringLiteral("DaylightSavings"), QStringLiteral("false"));
            w.writeStartElement(NS_TT, QStringLiteral("TimeZone"));
            w.writeTextElement(NS_TT, QStringLiteral("TZ"), QStringLiteral("UTC0"));
            w.writeEndElement();
            for (const QString& element :
                 {QStringLiteral("UTCDateTime"), QStringLiteral("LocalDateTime")}) {
                w.writeStartElement(NS_TT, element);
                w.writeStartElement(NS_TT, QStringLiteral("Time"));
                w.writeTextElement(NS_TT, QStringLiteral("Hour"),
                                   QString::number(now.time().hour()));
                w.writeTextElement(NS_TT, QStringLiteral("Minute"),
                                   QString::number(now.time().minute()));
                w.writeTextElement(NS_TT, QStringLiteral("Second"),
                                   QString::number(now.time().second()));
                w.writeEndElement();
                w.writeStartElement(NS_TT, QStringLiteral("Date"));
                w.writeTextElement(NS_TT, QStringLiteral("Year"),
                                   QString::number(now.date().year()));
                w.writeTextElement(NS_TT, QStringLiteral("Month"),
                                   QString::number(now.date().month()));
                w.writeTextElement(NS_TT, QStringLiteral("Day"), QString::number(now.date().day()));
                w.writeEndElement();
                w.writeEndElement();
            }
            w.writeEndElement();
            w.writeEndElement();
        });
    }

    Answer get_capabilities() const { // needs the mutex
        const QString base = base_url();
        const bool ptz = advertise_ptz;
        return soap([&](QXmlStreamWriter& w) {
            w.writeStartElement(NS_TDS, QStringLiteral("GetCapabilitiesResponse"));
            w.writeStartElement(NS_TDS, QStringLiteral("Capabilities"));
            w.writeStartElement(NS_TT, QStringLiteral("Device"));
            w.writeTextElement(NS_TT, QStringLiteral("XAddr"),
                               base + QStringLiteral("/onvif/device_service"));
            w.writeEndElement();
            w.writeStartElement(NS_TT, QStringLiteral("Media"));
            w.writeTextElement(NS_TT, QStringLiteral("XAddr"),
                               base + QStringLiteral("/onvif/media_service"));
            w.writeStartElement(NS_TT, QStringLiteral("StreamingCapabilities"));
            w.writeTextElement(NS_TT, QStringLiteral("RTPMulticast"), QStringLiteral("false"));
            w.writeTextElement(NS_TT, QStringLiteral("RTP_TCP"), QStringLiteral("true"));
            w.writeTextElement(NS_TT, QStringLiteral("RTP_RTSP_TCP"), QStringLiteral("true"));
            w.writeEndElement();
            w.writeEndElement();
            if (ptz) {
                w.writeStartElement(NS_TT, QStringLiteral("PTZ"));
                w.writeTextElement(NS_TT, QStringLiteral("XAddr"),
                                   base + QStringLiteral("/onvif/ptz_service"));
                w.writeEndElement();
            }
            w.writeEndElement();
            w.writeEndElement();
        });
    }

    Answer get_services() const { // needs the mutex
        const QString base = base_url();
        QList<QPair<QString, QString>> list = {
            {NS_TDS, base + QStringLiteral("/onvif/device_service")},
            {NS_TRT, base + QStringLiteral("/onvif/media_service")}};
        if (advertise_ptz) {
            list.append({NS_TPTZ, base + QStringLiteral("/onvif/ptz_service")});
        }
        return soap([&](QXmlStreamWriter& w) {
            w.writeStartElement(NS_TDS, QStringLiteral("GetServicesResponse"));
            for (const auto& s : list) {
                w.writeStartElement(NS_TDS, QStringLiteral("Service"));
                w.writeTextElement(NS_TDS, QStringLiteral("Namespace"), s.first);
                w.writeTextElement(NS_TDS, QStringLiteral("XAddr"), s.second);
                w.writeStartElement(NS_TDS, QStringLiteral("Version"));
                w.writeTextElement(NS_TT, QStringLiteral("Major"),
                                   s.first == NS_TPTZ ? QStringLiteral("2") : QStringLiteral("1"));
                w.writeTextElement(NS_TT, QStringLiteral("Minor"), QStringLiteral("0"));
                w.writeEndElement();
                w.writeEndElement();
            }
            w.writeEndElement();
        });
    }

    Answer get_profiles() const { // needs the mutex
        return soap([&](QXmlStreamWriter& w) {
            w.writeStartElement(NS_TRT, QStringLiteral("GetProfilesResponse"));
            int n = 0;
            for (const auto& p : profiles) {
                ++n;
                w.writeStartElement(NS_TRT, QStringLiteral("Profiles"));
                if (p.token) {
                    w.writeAttribute(QStringLiteral("token"), *p.token);
                }
                w.writeAttribute(QStringLiteral("fixed"), QStringLiteral("true"));
                w.writeTextElement(NS_TT, QStringLiteral("Name"), p.name);
                if (p.ptz) {
                    w.writeStartElement(NS_TT, QStringLiteral("PTZConfiguration"));
                    w.writeAttribute(QStringLiteral("token"),
                                     QStringLiteral("ptz_config_%1").arg(n));
                    w.writeTextElement(NS_TT, QStringLiteral("Name"), QStringLiteral("PTZ"));
                    w.writeTextElement(NS_TT, QStringLiteral("UseCount"), QStringLiteral("1"));
                    w.writeTextElement(NS_TT, QStringLiteral("NodeToken"),
                                       QStringLiteral("ptz_node_1"));
                    w.writeEndElement();
                }
                w.writeEndElement();
            }
            w.writeEndElement();
        });
    }
};

// =====================================================================
// Script factories and record helpers
// =====================================================================

FakeOnvifCamera::Script FakeOnvifCamera::Script::slow(int delay_ms) {
    Script s;
    s.delay_ms = delay_ms;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::never() {
    Script s;
    s.kind = Kind::Never;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::fault(const QString& reason, const QString& code,
                                                       const QString& subcode) {
    Script s;
    s.kind = Kind::Fault;
    s.reason = reason;
    s.code = code;
    s.subcode = subcode;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::http_status(int status) {
    Script s;
    s.kind = Kind::HttpStatus;
    s.status = status;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::malformed() {
    Script s;
    s.kind = Kind::Malformed;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::oversized(qint64 bytes) {
    Script s;
    s.kind = Kind::Oversized;
    s.size = bytes;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::reset() {
    Script s;
    s.kind = Kind::Reset;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::entity_bomb() {
    Script s;
    s.kind = Kind::EntityBomb;
    return s;
}

QString FakeOnvifCamera::Request::value(const QString& key) const {
    for (const auto& v : values) {
        if (v.first == key) {
            return v.second;
        }
    }
    return {};
}

bool FakeOnvifCamera::Request::has(const QString& key) const {
    for (const auto& v : values) {
        if (v.first == key) {
            return true;
        }
    }
    return false;
}

QStringList FakeOnvifCamera::Request::keys() const {
    QStringList out;
    for (const auto& v : values) {
        out.append(v.first);
    }
    return out;
}

QString FakeOnvifCamera::describe(const Request& request) {
    QString out = request.operation.isEmpty() ? QStringLiteral("(no SOAP)") : request.operation;
    for (const auto& v : request.values) {
        out += QLatin1Char(' ') + v.first + QLatin1Char('=') + v.second;
    }
    out += QStringLiteral(" [auth ") + QLatin1String(auth_name(request.auth)) + QLatin1Char(']');
    return out;
}

const char* FakeOnvifCamera::auth_name(Auth auth) {
    switch (auth) {
    case Auth::NotRequired:
        return "not required";
    case Auth::Accepted:
        return "accepted";
    case Auth::Missing:
        return "missing";
    case Auth::Malformed:
        return "malformed";
    case Auth::PlainText:
        return "plain text";
    case Auth::WrongUser:
        return "wrong user";
    case Auth::WrongDigest:
        return "wrong digest";
    case Auth::Stale:
        return "stale";
    case Auth::Replayed:
        return "replayed";
    case Auth::HttpRejected:
        return "HTTP rejected";
    }
    return "?";
}

// =====================================================================
// The facade
// =====================================================================

namespace {
/// The thread that runs one camera's server.
class CameraThread : public QThread {
public:
    using QThread::QThread;
};

QThread* server_thread(QObject* server) {
    return server->thread();
}

template <typename F>
void run_on(QObject* server, F&& f) {
    if (QThread::currentThread() == server->thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(server, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }
}
} // namespace

FakeOnvifCamera::FakeOnvifCamera(QObject* parent)
    : QObject(parent), _server(std::make_unique<FakeOnvifCameraServer>()) {
    auto* thread = new CameraThread;
    thread->setObjectName(QStringLiteral("fake ONVIF camera"));
    _server->moveToThread(thread);
    thread->start();
    QPointer<FakeOnvifCamera> self(this);
    {
        QMutexLocker lock(&_server->mutex);
        _server->on_request = [self](const QString& operation) {
            if (self) {
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, operation] {
                        if (self) {
                            Q_EMIT self->request_received(operation);
                        }
                    },
                    Qt::QueuedConnection);
            }
        };
    }
    run_on(_server.get(), [this] { _server->start(); });
}

FakeOnvifCamera::~FakeOnvifCamera() {
    {
        QMutexLocker lock(&_server->mutex);
        _server->on_request = nullptr;
    }
    QThread* thread = server_thread(_server.get());
    run_on(_server.get(), [this] {
        _server->shutdown();
        _server->moveToThread(nullptr);
    });
    thread->quit();
    thread->wait();
    delete thread;
}

quint16 FakeOnvifCamera::port() const {
    QMutexLocker lock(&_server->mutex);
    return _server->port;
}

QString FakeOnvifCamera::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FakeOnvifCamera::script(const QString& operation, const Script& script) {
    QMutexLocker lock(&_server->mutex);
    _server->scripts.insert(operation, script);
}

void FakeOnvifCamera::script_before_auth(const QString& operation, const Script& script) {
    QMutexLocker lock(&_server->mutex);
    _server->scripts_before_auth.insert(operation, script);
}

void FakeOnvifCamera::clear_script(const QString& operation) {
    QMutexLocker lock(&_server->mutex);
    if (operation.isEmpty()) {
        _server->scripts.clear();
        _server->scripts_before_auth.clear();
    } else {
        _server->scripts.remove(operation);
        _server->scripts_before_auth.remove(operation);
    }
}

void FakeOnvifCamera::set_credentials(const QString& username, const QString& password) {
    QMutexLocker lock(&_server->mutex);
    _server->username = username;
    _server->password = password;
}

void FakeOnvifCamera::set_require_auth(bool required) {
    QMutexLocker lock(&_server->mutex);
    _server->require_auth = required;
}

void FakeOnvifCamera::set_unauthenticated_operations(const QStringList& operations) {
    QMutexLocker lock(&_server->mutex);
    _server->unauthenticated = operations;
}

void FakeOnvifCamera::set_auth_failure_status(int status) {
    QMutexLocker lock(&_server->mutex);
    _server->auth_failure_status = status;
}

void FakeOnvifCamera::set_clock_offset(qint64 seconds) {
    QMutexLocker lock(&_server->mutex);
    _server->clock_offset = seconds;
}

qint64 FakeOnvifCamera::clock_offset() const {
    QMutexLocker lock(&_server->mutex);
    return _server->clock_offset;
}

void FakeOnvifCamera::set_created_window_seconds(int seconds) {
    QMutexLocker lock(&_server->mutex);
    _server->created_window = seconds;
}

void FakeOnvifCamera::set_reject_replayed_nonces(bool reject) {
    QMutexLocker lock(&_server->mutex);
    _server->reject_replayed = reject;
}

void FakeOnvifCamera::set_http_digest(bool on) {
    QMutexLocker lock(&_server->mutex);
    _server->http_digest = on;
}

void FakeOnvifCamera::set_profiles(const QList<Profile>& profiles) {
    QMutexLocker lock(&_server->mutex);
    _server->profiles = profiles;
}

QList<FakeOnvifCamera::Profile> FakeOnvifCamera::profiles() const {
    QMutexLocker lock(&_server->mutex);
    return _server->profiles;
}

void FakeOnvifCamera::set_presets(const QString& profile_token, const QList<Preset>& presets) {
    QMutexLocker lock(&_server->mutex);
    _server->presets.insert(profile_token, presets);
}

QList<FakeOnvifCamera::Preset> FakeOnvifCamera::presets(const QString& profile_token) const {
    QMutexLocker lock(&_server->mutex);
    return _server->presets.value(profile_token);
}

void FakeOnvifCamera::set_set_preset_answer(SetPresetAnswer answer, const QString& text) {
    QMutexLocker lock(&_server->mutex);
    _server->set_preset_answer = answer;
    _server->set_preset_text = text;
}

void FakeOnvifCamera::set_advertise_ptz(bool advertise) {
    QMutexLocker lock(&_server->mutex);
    _server->advertise_ptz = advertise;
}

void FakeOnvifCamera::set_service_host(const QString& host) {
    QMutexLocker lock(&_server->mutex);
    _server->service_host = host;
}

bool FakeOnvifCamera::moving() const {
    QMutexLocker lock(&_server->mutex);
    return _server->moving;
}

QString FakeOnvifCamera::last_goto_preset() const {
    QMutexLocker lock(&_server->mutex);
    return _server->last_goto;
}

QList<FakeOnvifCamera::Request> FakeOnvifCamera::requests() const {
    QMutexLocker lock(&_server->mutex);
    return _server->requests;
}

QList<FakeOnvifCamera::Request> FakeOnvifCamera::requests(const QString& operation) const {
    QMutexLocker lock(&_server->mutex);
    QList<Request> out;
    for (const auto& r : _server->requests) {
        if (r.operation == operation) {
            out.append(r);
        }
    }
    return out;
}

QStringList FakeOnvifCamera::operations() const {
    QMutexLocker lock(&_server->mutex);
    QStringList out;
    for (const auto& r : _server->requests) {
        out.append(r.operation);
    }
    return out;
}

int FakeOnvifCamera::request_count() const {
    QMutexLocker lock(&_server->mutex);
    return static_cast<int>(_server->requests.size());
}

void FakeOnvifCamera::clear_requests() {
    QMutexLocker lock(&_server->mutex);
    _server->requests.clear();
}

int FakeOnvifCamera::connection_count() const {
    QMutexLocker lock(&_server->mutex);
    return _server->connection_count;
}

int FakeOnvifCamera::open_connection_count() const {
    QMutexLocker lock(&_server->mutex);
    return _server->open_connections;
}

void FakeOnvifCamera::close_held_connections() {
    run_on(_server.get(), [this] { _server->close_busy(); });
}

bool FakeOnvifCamera::wait_for_requests(int count, int timeout_ms) const {
    QDeadlineTimer deadline(timeout_ms);
    while (request_count() < count) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

} // namespace spotwarden::testing
