#pragma once
// The simulated ONVIF camera's server, behind the FakeOnvifCamera facade: it
// lives on a thread of its own and keeps the state that the facade shares
// with it under `mutex`. Its work is spread by concern:
//   fake_onvif_http.cpp      connections, HTTP framing, delays, resets and
//                            chunked answers
//   fake_onvif_dispatch.cpp  one request: recording, scripts, authentication
//   fake_onvif_auth.cpp      the UsernameToken and HTTP Digest checks
//   fake_onvif_soap.cpp      reading requests and writing SOAP answers
//   fake_onvif_services.cpp  what the device, media and PTZ services do

#include "fake_onvif_camera.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QXmlStreamWriter;

namespace spotwarden::testing {

namespace fake_onvif {

inline const QString NS_SOAP12 = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
inline const QString NS_SOAP11 = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
inline const QString NS_TDS = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
inline const QString NS_TRT = QStringLiteral("http://www.onvif.org/ver10/media/wsdl");
inline const QString NS_TPTZ = QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl");
inline const QString NS_TT = QStringLiteral("http://www.onvif.org/ver10/schema");
inline const QString NS_TER = QStringLiteral("http://www.onvif.org/ver10/error");
inline const QString NS_XSI = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");
inline const QString NS_WSSE = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");
inline const QString NS_WSU = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd");
inline const QString PASSWORD_DIGEST = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest");
inline const QString PASSWORD_TEXT = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordText");

inline constexpr qsizetype MAX_HEADER_BYTES = 64 * 1024;
inline constexpr qsizetype MAX_BODY_BYTES = 1024 * 1024;
inline const QString DIGEST_REALM = QStringLiteral("Fake ONVIF Camera");

/// One service of the camera: its path, short name, namespace and operations.
struct ServiceInfo {
    QString path;
    QString service;
    QString ns;
    QStringList operations;
};

/// The service at an HTTP path, or null.
const ServiceInfo* service_for_path(const QString& path);

/// A SOAP request as read from the body.
struct SoapRequest {
    bool xml_ok = false;  ///< well-formed, no DTD, a SOAP 1.2 Envelope with a Body
    bool soap11 = false;  ///< an Envelope of SOAP 1.1
    QString operation;    ///< local name of the Body's first child
    QString operation_ns; ///< its namespace
    FakeOnvifCamera::Values values;
    /// Every element below the operation: its path and namespace URI.
    FakeOnvifCamera::Values namespaces;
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

SoapRequest parse_soap(const QByteArray& body);

/// The path of the first element below the operation that is in the wrong
/// namespace (its children in the service's, everything deeper in the ONVIF
/// schema's), or an empty text.
QString misplaced_element(const SoapRequest& r, const QString& service_ns);

} // namespace fake_onvif

class FakeOnvifCameraServer : public QObject {
public:
    using Script = FakeOnvifCamera::Script;
    using Request = FakeOnvifCamera::Request;
    using Auth = FakeOnvifCamera::Auth;
    using ServiceInfo = fake_onvif::ServiceInfo;
    using SoapRequest = fake_onvif::SoapRequest;

    struct Connection {
        int id = 0;
        quint16 local_port = 0; ///< the camera's port it was accepted on
        QByteArray buffer;
        bool busy = false; ///< a delayed answer is pending or the request is held
        /// The camera closed it while idle (its end is sent): whatever
        /// arrives now is refused with a reset, unread.
        bool closing = false;
        QPointer<QTimer> idle; ///< closes it after idle_close_ms without a request
        /// Since the last answer was written on it; not started before then.
        QElapsedTimer answered;
    };

    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray content_type = "application/soap+xml; charset=utf-8";
        QList<QPair<QByteArray, QByteArray>> headers;
        bool never = false;
        bool reset = false;
        int delay_ms = 0;
        /// Sent chunked without a Content-Length: `body` followed by
        /// `padding` bytes of filler (-1: without end, until the client
        /// hangs up).
        bool chunked = false;
        qint64 padding = 0;
        int chunk_interval_ms = 0; ///< 0: as fast as the client reads
        /// Not empty: one chunk with this size line holds all that follows.
        QByteArray chunk_size_line;
        /// Close the connection (its end, no reset) instead of answering.
        bool close_unanswered = false;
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
    quint16 service_port = 0;          ///< the media and PTZ services' own port; 0: none
    quint16 reported_service_port = 0; ///< written in their addresses instead; 0: none
    QString reported_service_base;     ///< "http://host[:port]" written instead; empty: none
    int idle_close_ms = 0;
    int idle_closes = 0;
    int close_late_ms = 0;
    int late_closes = 0;
    bool fold_headers = false;
    bool ipv6 = false; ///< listens on ::1 instead of 127.0.0.1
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
    QTcpServer* service_tcp = nullptr;
    QHash<QTcpSocket*, Connection> connections;
    QList<QPointer<QTimer>> timers;

    // ------------------------------------------------ HTTP (fake_onvif_http)
    void start();
    /// Listens on a second port for the media and PTZ services.
    void start_service_port();
    void shutdown();
    /// Starts (again) the idle time of a kept-alive connection.
    void arm_idle(QTcpSocket* socket);
    /// Closes an idle connection as a camera does: sends its end, then
    /// waits until the client's side has taken it (the end is acknowledged)
    /// before counting it in idle_closes and letting the socket go.
    void close_idle(QTcpSocket* socket);
    /// Closes every connection that waits for its next request now.
    int close_all_idle();
    /// Closes every connection that holds a request (Never, or a delay).
    void close_busy();
    void on_new_connection(QTcpServer* server);
    void drop(QTcpSocket* socket);
    void on_ready_read(QTcpSocket* socket);
    static QByteArray reason_phrase(int status);
    void write_answer(QTcpSocket* socket, const Answer& a, bool close_after);
    /// Starts a chunked answer and feeds it as the socket drains.
    void stream_chunked(QTcpSocket* socket, const Answer& a);
    static void reset_socket(QTcpSocket* socket);
    /// Handles complete requests in the buffer, one at a time.
    void process(QTcpSocket* socket);
    void carry_out(QTcpSocket* socket, const Answer& a, bool close_after);
    /// Carries out `a` after its delay, then reads on.
    void carry_out_later(QTcpSocket* socket, const Answer& a, bool close_after);
    /// Answers a request that cannot be read and closes the connection.
    void refuse(Connection& c, QTcpSocket* socket, int status, const QByteArray& text);

    // -------------------------------------- one request (fake_onvif_dispatch)
    /// Takes the script for `operation` from `table` (named first, then ALL);
    /// counts down its uses. Needs the mutex.
    static std::optional<Script> take_script(QHash<QString, Script>& table,
                                             const QString& operation);
    Answer handle(int connection, quint16 local_port, const QByteArray& method,
                  const QString& target, const QHash<QByteArray, QByteArray>& headers,
                  const QByteArray& body);
    /// The answer to a recorded request. Needs the mutex.
    Answer decide(const ServiceInfo& service, const SoapRequest& soap, Auth auth, bool http_ok);
    Answer operate(const ServiceInfo& service, const SoapRequest& soap, Auth auth);

    // ------------------------------------------------ auth (fake_onvif_auth)
    /// Needs the mutex.
    QDateTime camera_now() const;
    /// Judges the UsernameToken. Needs the mutex. Records an accepted nonce.
    Auth judge(const SoapRequest& r);
    /// HTTP Digest check (RFC 2617); needs the mutex.
    bool http_digest_ok(const QByteArray& method, const QString& uri, const QByteArray& header);
    /// Needs the mutex.
    Answer digest_challenge();

    // ---------------------------------------------- answers (fake_onvif_soap)
    static Answer plain(int status, const QByteArray& text);
    using BodyWriter = std::function<void(QXmlStreamWriter&)>;
    static QByteArray envelope(const BodyWriter& body);
    static Answer soap(const BodyWriter& body);
    /// A SOAP 1.2 fault; `subcode` may name nested subcodes joined by "/".
    static Answer fault(const QString& code, const QString& subcode, const QString& reason,
                        int status = 0);
    static QString ns_prefix(const QString& service);
    static Answer scripted(const Script& s, const QString& operation, const QString& service);

    // ---------------------------------------- services (fake_onvif_services)
    static QString value_of(const SoapRequest& r, const QString& key, bool* present = nullptr);
    /// "http://<service_host>:<port>" of the device service (`device`) or
    /// of the media and PTZ services. Needs the mutex.
    QString base_url(bool device) const;
    static Answer action_not_supported();
    /// The service's answer to an authenticated request. Needs the mutex.
    Answer serve(const ServiceInfo& service, const SoapRequest& r);
    Answer serve_device(const QString& operation) const;
    Answer serve_ptz(const SoapRequest& r);
    static Answer empty_response(const QString& name);
    static Answer get_presets(const QList<FakeOnvifCamera::Preset>& list);
    Answer goto_preset(const SoapRequest& r, QList<FakeOnvifCamera::Preset>& list);
    Answer set_preset(const SoapRequest& r, QList<FakeOnvifCamera::Preset>& list);
    Answer continuous_move(const SoapRequest& r);
    Answer get_status() const;
    /// Needs the mutex.
    Answer get_system_date_and_time() const;
    /// Needs the mutex.
    Answer get_capabilities() const;
    /// Needs the mutex.
    Answer get_services() const;
    /// Needs the mutex.
    Answer get_profiles() const;
};

} // namespace spotwarden::testing
