#pragma once
// A real HTTPS server on 127.0.0.1 for update-check tests, with certificates
// made by openssl when the tests run.
//
//   TestCertificates certs;                  // a CA, a second CA, three leaves
//   ScopedTrustedCa trust(certs.ca());       // this process trusts the CA
//   HttpsManifestServer server(certs.server());
//   server.listen();
//   server.set_response("/manifest.json", {200, R"({"version": "1.0.1"})"});
//   ... server.url("/manifest.json") ...
//
// Trust is added to the process's default TLS configuration only, so the code
// under test runs with Qt's ordinary certificate verification. A network
// access manager keeps verified connections: use a fresh one per trust setting.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QSslServer;
class QSslSocket;

namespace spotwarden::testing {

/// A certificate with its private key.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
};

/// Certificates made with the openssl command in a temporary directory:
/// a test CA, a second, untrusted CA, and three server certificates.
class TestCertificates {
public:
    TestCertificates();
    /// False when openssl failed; `error()` tells why.
    bool ok() const { return _ok; }
    QString error() const { return _error; }

    /// The CA that tests trust.
    QSslCertificate ca() const { return _ca; }
    /// Signed by `ca()`, for 127.0.0.1 and localhost.
    TlsIdentity server() const { return _server; }
    /// Signed by `ca()`, but for the host name "wrong.invalid" only.
    TlsIdentity wrong_host() const { return _wrong_host; }
    /// For 127.0.0.1, signed by another CA that nobody trusts.
    TlsIdentity foreign() const { return _foreign; }

private:
    bool run_openssl(const QStringList& args);
    bool make_ca(const QString& name);
    bool make_leaf(const QString& name, const QString& ca, const QString& alt_names);
    TlsIdentity load(const QString& name);

    QTemporaryDir _dir;
    bool _ok = false;
    QString _error;
    QSslCertificate _ca;
    TlsIdentity _server;
    TlsIdentity _wrong_host;
    TlsIdentity _foreign;
};

/// Adds a CA to this process's default TLS configuration while it lives.
class ScopedTrustedCa {
public:
    explicit ScopedTrustedCa(const QSslCertificate& ca);
    ~ScopedTrustedCa();
    ScopedTrustedCa(const ScopedTrustedCa&) = delete;
    ScopedTrustedCa& operator=(const ScopedTrustedCa&) = delete;

private:
    QSslConfiguration _previous;
};

/// One request as the server read it.
struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; ///< names in lower case
};

/// What the server does for one path.
struct HttpResponse {
    enum class Mode {
        Answer, ///< status, headers and body, then close
        Silent, ///< read the request and never answer
    };
    int status = 200;
    QByteArray body;
    /// False: no Content-Length, the body ends when the connection closes.
    bool content_length = true;
    Mode mode = Mode::Answer;

    static HttpResponse silent() {
        HttpResponse r;
        r.mode = Mode::Silent;
        return r;
    }
};

/// HTTPS/1.1 server on 127.0.0.1 (port chosen by the system). One request per
/// connection; unknown paths get 404.
class HttpsManifestServer : public QObject {
public:
    explicit HttpsManifestServer(const TlsIdentity& identity, QObject* parent = nullptr);
    ~HttpsManifestServer() override;

    bool listen();
    quint16 port() const;
    /// "https://127.0.0.1:<port>" + path.
    QString url(const QString& path = QStringLiteral("/manifest.json")) const;

    void set_response(const QByteArray& path, const HttpResponse& response);
    QList<RecordedRequest> requests() const { return _requests; }
    void clear_requests() { _requests.clear(); }
    /// Connections whose TLS handshake failed (the client refused us).
    int failed_handshakes() const { return _failed_handshakes; }

private:
    void on_connection();
    void on_ready_read(QSslSocket* socket);
    void answer(QSslSocket* socket, const HttpResponse& response);

    std::unique_ptr<QSslServer> _server;
    QMap<QByteArray, HttpResponse> _responses;
    QList<RecordedRequest> _requests;
    int _failed_handshakes = 0;
};

/// The reason phrase of an HTTP status ("Not Found").
QByteArray http_reason(int status);

} // namespace spotwarden::testing
