/*
 * Makes throwaway certificates with the openssl command and serves preset responses over TLS.
 * TestCertificates works through files in a temporary directory, where the leaves are signed with
 * CA files written before them, and then loads the results into memory. ScopedTrustedCa swaps the
 * process-wide default TLS configuration for its lifetime. HttpsManifestServer runs on Qt signals,
 * so its thread needs a running event loop: a socket past its handshake gets handlers, its request
 * is gathered up to the blank line and recorded, and the response stored for that path is looked
 * up.
 */
#include "support/https_manifest_server.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslServer>
#include <QSslSocket>

namespace spotwarden::testing {

namespace {

// Minimal openssl configuration, so that the system's openssl.cnf plays no part.
const char* const kOpensslConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Spotwarden Test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

// make_leaf puts the subject alternative names in place of %1. The authority key identifier is
// taken from the signing CA's subject key identifier, which the ca_ext section above provides.
const char* const kLeafExtensions = R"(
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = %1
)";

// Bytes of an unfinished request head that a connection may pile up before it is aborted.
constexpr int kMaxRequestHead = 64 * 1024;

} // namespace

// ------------------------------------------------------------ certificates

TestCertificates::TestCertificates() {
    if (!_dir.isValid()) {
        _error = QStringLiteral("no temporary directory");
        return;
    }
    QFile config(_dir.filePath(QStringLiteral("openssl.cnf")));
    if (!config.open(QIODevice::WriteOnly) || config.write(kOpensslConfig) < 0) {
        _error = QStringLiteral("cannot write openssl.cnf");
        return;
    }
    config.close();
    // The order matters: make_leaf signs with the .pem and .key files that make_ca leaves in the
    // directory. The chain stops at the first failure, so _error keeps the message of the step
    // that failed.
    _ok = make_ca(QStringLiteral("ca")) && make_ca(QStringLiteral("other_ca")) &&
          make_leaf(QStringLiteral("server"), QStringLiteral("ca"),
                    QStringLiteral("IP:127.0.0.1,DNS:localhost")) &&
          make_leaf(QStringLiteral("wrong_host"), QStringLiteral("ca"),
                    QStringLiteral("DNS:wrong.invalid")) &&
          make_leaf(QStringLiteral("foreign"), QStringLiteral("other_ca"),
                    QStringLiteral("IP:127.0.0.1,DNS:localhost"));
    if (!_ok) {
        return;
    }
    const auto cas = QSslCertificate::fromPath(_dir.filePath(QStringLiteral("ca.pem")));
    // value(0) gives a null certificate when nothing could be read, which the check below turns
    // into an error.
    _ca = cas.value(0);
    _server = load(QStringLiteral("server"));
    _wrong_host = load(QStringLiteral("wrong_host"));
    _foreign = load(QStringLiteral("foreign"));
    _ok = !_ca.isNull() && !_server.key.isNull() && !_wrong_host.key.isNull() &&
          !_foreign.key.isNull();
    if (!_ok) {
        _error = QStringLiteral("generated certificates or keys do not load");
    }
}

bool TestCertificates::run_openssl(const QStringList& args) {
    QProcess p;
    // The bare file names in the arguments resolve against the temporary directory.
    p.setWorkingDirectory(_dir.path());
    // openssl reports problems on stderr; merging the channels brings them into the readAll() of
    // the error text.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // Covers a program that cannot be started, one still running after 30 s, a crash and a
    // non-zero exit code alike.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        _error = QStringLiteral("openssl %1 failed: %2 %3")
                     .arg(args.join(QLatin1Char(' ')), p.errorString(),
                          QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

// Writes name.key and a self-signed name.pem in one openssl call. The key is left unencrypted
// (-nodes), so that later calls and load() need no passphrase.
bool TestCertificates::make_ca(const QString& name) {
    return run_openssl({QStringLiteral("req"),
                        QStringLiteral("-x509"),
                        QStringLiteral("-new"),
                        QStringLiteral("-newkey"),
                        QStringLiteral("ec"),
                        QStringLiteral("-pkeyopt"),
                        QStringLiteral("ec_paramgen_curve:prime256v1"),
                        QStringLiteral("-nodes"),
                        QStringLiteral("-keyout"),
                        name + QStringLiteral(".key"),
                        QStringLiteral("-out"),
                        name + QStringLiteral(".pem"),
                        QStringLiteral("-days"),
                        QStringLiteral("2"),
                        QStringLiteral("-config"),
                        QStringLiteral("openssl.cnf"),
                        QStringLiteral("-extensions"),
                        QStringLiteral("ca_ext"),
                        QStringLiteral("-subj"),
                        QStringLiteral("/CN=Spotwarden Test ") + name});
}

// Works in two openssl calls: the first makes the key and a signing request, the second has the CA
// sign it. The extensions are given at signing, from the .ext file, so that file must be written
// and closed first.
bool TestCertificates::make_leaf(const QString& name, const QString& ca, const QString& alt_names) {
    QFile ext(_dir.filePath(name + QStringLiteral(".ext")));
    if (!ext.open(QIODevice::WriteOnly) ||
        ext.write(QString::fromLatin1(kLeafExtensions).arg(alt_names).toLatin1()) < 0) {
        _error = QStringLiteral("cannot write %1.ext").arg(name);
        return false;
    }
    ext.close();
    // bounded() yields 0 to 2^30 - 1, so adding one keeps the serial positive. Passing it
    // explicitly means openssl needs no serial file beside the CA.
    const QString serial = QString::number(QRandomGenerator::global()->bounded(1u << 30) + 1u);
    const QString cn = alt_names.section(QLatin1Char(','), 0, 0).section(QLatin1Char(':'), 1);
    return run_openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
                        QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                        QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                        QStringLiteral("-out"), name + QStringLiteral(".csr"),
                        QStringLiteral("-config"), QStringLiteral("openssl.cnf"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=") + cn}) &&
           run_openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                        name + QStringLiteral(".csr"), QStringLiteral("-CA"),
                        ca + QStringLiteral(".pem"), QStringLiteral("-CAkey"),
                        ca + QStringLiteral(".key"), QStringLiteral("-set_serial"), serial,
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                        name + QStringLiteral(".ext"), QStringLiteral("-extensions"),
                        QStringLiteral("leaf_ext"), QStringLiteral("-out"),
                        name + QStringLiteral(".pem")});
}

// A file that is missing or does not parse leaves its member null instead of setting _error; the
// constructor checks the keys afterwards.
TlsIdentity TestCertificates::load(const QString& name) {
    TlsIdentity id;
    id.certificate =
        QSslCertificate::fromPath(_dir.filePath(name + QStringLiteral(".pem"))).value(0);
    QFile key(_dir.filePath(name + QStringLiteral(".key")));
    if (key.open(QIODevice::ReadOnly)) {
        // The algorithm has to match the "ec" keys that make_leaf requests, or the key comes out
        // null.
        id.key = QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem);
    }
    return id;
}

// The previous configuration is kept whole and put back on destruction, so nested instances must
// end in reverse order of creation. Changes made to the default configuration in between are lost
// then.
ScopedTrustedCa::ScopedTrustedCa(const QSslCertificate& ca)
    : _previous(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration trusted = _previous;
    trusted.addCaCertificate(ca);
    QSslConfiguration::setDefaultConfiguration(trusted);
}

ScopedTrustedCa::~ScopedTrustedCa() {
    QSslConfiguration::setDefaultConfiguration(_previous);
}

// ------------------------------------------------------------------ server

QByteArray http_reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

HttpsManifestServer::HttpsManifestServer(const TlsIdentity& identity, QObject* parent)
    : QObject(parent), _server(std::make_unique<QSslServer>()) {
    // Copies the default configuration as it is at construction; later changes to the default do
    // not reach this server.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(identity.certificate);
    config.setPrivateKey(identity.key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates
    _server->setSslConfiguration(config);
    _server->setHandshakeTimeout(5000);
    connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this,
            &HttpsManifestServer::on_connection);
    // Sockets reach the pending list only after a completed handshake; a
    // refused one shows up here.
    connect(_server.get(), &QSslServer::errorOccurred, this,
            [this](QSslSocket*, QAbstractSocket::SocketError) { ++_failed_handshakes; });
}

HttpsManifestServer::~HttpsManifestServer() = default;

bool HttpsManifestServer::listen() {
    // Port 0 lets the system pick a free port, so port() and url() are only useful after this has
    // succeeded.
    return _server->listen(QHostAddress(QHostAddress::LocalHost), 0);
}

quint16 HttpsManifestServer::port() const {
    return _server->serverPort();
}

QString HttpsManifestServer::url(const QString& path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

// Replaces an earlier response for the same path. The key is compared with the request target
// exactly as sent, so a query string is part of it.
void HttpsManifestServer::set_response(const QByteArray& path, const HttpResponse& response) {
    _responses.insert(path, response);
}

void HttpsManifestServer::on_connection() {
    // Takes everything that is pending, since several connections may be waiting by the time the
    // slot runs.
    while (QTcpSocket* tcp = _server->nextPendingConnection()) {
        auto* socket = qobject_cast<QSslSocket*>(tcp);
        if (socket == nullptr) {
            tcp->deleteLater();
            continue;
        }
        // Moves ownership from the QSslServer to this object; a socket that disconnects earlier
        // deletes itself.
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpsManifestServer::on_ready_read(QSslSocket* socket) {
    if (socket->property("requested").toBool()) {
        socket->readAll(); // one request per connection
        return;
    }
    // A head may arrive in pieces, so what came before is kept in a property of the socket and
    // searched again together with the new bytes.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() > kMaxRequestHead) {
            socket->abort();
            return;
        }
        socket->setProperty("head", head);
        return;
    }
    // From here on further data on this connection is read and dropped, also while a silent
    // response keeps it open.
    socket->setProperty("requested", true);
    const QList<QByteArray> lines = head.left(end).split('\n');
    RecordedRequest request;
    // Splitting at '\n' leaves a '\r' that trimmed() removes: "GET /manifest.json HTTP/1.1" gives
    // the method "GET" and the path "/manifest.json". A missing part becomes an empty array.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            request.headers.insert(line.left(colon).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
        }
    }
    // Recorded before the response is chosen, so requests() also lists unknown paths and requests
    // that are left unanswered.
    _requests.append(request);
    HttpResponse response;
    response.status = 404;
    response.body = "not found";
    response = _responses.value(request.path, response);
    if (response.mode == HttpResponse::Mode::Silent) {
        // The socket stays open without a reply, so the client has to end the wait itself.
        return;
    }
    answer(socket, response);
}

void HttpsManifestServer::answer(QSslSocket* socket, const HttpResponse& response) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                     http_reason(response.status) + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Connection: close\r\n";
    // Without the length, the close announced above is what marks the end of the body.
    if (response.content_length) {
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    out += "\r\n";
    out += response.body;
    socket->write(out);
    socket->disconnectFromHost(); // after everything written has gone out
}

} // namespace spotwarden::testing
