#pragma once
// A simulated ONVIF camera for PTZ tests: a real HTTP/1.1 server on 127.0.0.1
// (ephemeral port) that speaks SOAP 1.2 like a camera does.
//
//   FakeOnvifCamera camera;                      // listens at once, own thread
//                                                // (Loopback::V6: on ::1)
//   camera.set_credentials("admin", "secret");   // the defaults
//   camera.set_profiles({{"prof_a", "Main"}, {"prof_b", "Sub", false}});
//   camera.set_presets("prof_a", {{"1", "Stage left"}, {"2", "Stage right"}});
//   camera.script("ContinuousMove", FakeOnvifCamera::Script::fault("Busy"));
//   ... OnvifBackend backend("127.0.0.1", camera.port(), "admin", "secret") ...
//   QCOMPARE(camera.operations(), (QStringList{"GetSystemDateAndTime", ...}));
//   QCOMPARE(camera.requests().last().values, (FakeOnvifCamera::Values{
//       {"ProfileToken", "prof_a"}, {"Velocity/PanTilt@x", "1"}, ...}));
//
// Services, all SOAP 1.2 ("application/soap+xml") on POST:
//   "/onvif/device_service"  GetSystemDateAndTime, GetCapabilities, GetServices,
//                            GetDeviceInformation
//   "/onvif/media_service"   GetProfiles
//   "/onvif/ptz_service"     GetPresets, GotoPreset, SetPreset, RemovePreset,
//                            ContinuousMove, Stop, GetStatus
// GetCapabilities and GetServices report the media and PTZ addresses as
// "http://127.0.0.1:<port>/onvif/..._service" (another host with
// set_service_host, another port with open_service_port or
// set_reported_service_port, both with set_reported_service_base). Any
// other operation, or an operation sent to the wrong service, is answered with the fault a camera
// sends for it: env:Receiver / ter:ActionNotSupported, HTTP 500. An unknown
// path gets HTTP 404. The operation is the local name of the first child
// element of the SOAP Body.
//
// Authentication (WS-Security UsernameToken, PasswordDigest): every operation
// but GetSystemDateAndTime (see set_unauthenticated_operations) needs a
// wsse:Security header whose UsernameToken has the camera's user name and
//   Password(Type="...#PasswordDigest") = Base64(SHA-1(nonce + Created + password))
// where nonce is the Base64-decoded wsse:Nonce and Created the wsu:Created
// text exactly as sent. Created must lie within created_window_seconds() of
// the camera's clock (system UTC + clock offset), and a nonce may not be used
// twice (set_reject_replayed_nonces). A missing, malformed, stale, replayed or
// wrong token, and a PasswordText token, are refused with the fault cameras
// send: Code env:Sender, Subcode ter:NotAuthorized, Reason
// "Sender not authorized", with HTTP 400 (the SOAP 1.2 HTTP binding's status
// for a Sender fault; set_auth_failure_status(401) for cameras that send 401).
//
// Optionally (set_http_digest) the camera also demands HTTP Digest
// authentication (RFC 2617, MD5, qop "auth") on every request: a request
// without a valid Authorization header gets 401 with a
// `WWW-Authenticate: Digest realm="...", qop="auth", nonce="..."` challenge,
// which the client answers with an Authorization header.
//
// Threading: the camera serves on a thread of its own, so it answers even
// while the test's thread blocks (a back-end called directly, a controller's
// close). Every public function is thread-safe and may be called at any time;
// scripts and state changes take effect from the next request read.
//
// Recording: every complete POST to a known path is recorded (with the
// camera's judgement of its credentials, before scripts are applied), in the
// order received. No password, nonce, digest or Authorization header is ever
// recorded or logged.
//
// HTTP: persistent connections (keep-alive, as HTTP/1.1 clients use them;
// "Connection: close" is honoured; optionally closed when idle, see
// set_idle_close_ms and set_close_late_requests_ms), requests with a
// Content-Length body (chunked bodies are refused with 411), bodies up to
// 1 MiB (413 beyond).
//
// The server's work is spread over fake_onvif_*.cpp by concern (see
// fake_onvif_server.h).

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace spotwarden::testing {

class FakeOnvifCameraServer;

class FakeOnvifCamera : public QObject {
    Q_OBJECT

public:
    // ---------------------------------------------------------- camera data

    /// A media profile as GetProfiles reports it.
    struct Profile {
        /// The profile's `token` attribute; nullopt leaves the attribute out.
        /// Blank and empty tokens are sent as given.
        std::optional<QString> token;
        /// The profile's tt:Name.
        QString name;
        /// Whether the profile carries a tt:PTZConfiguration element.
        bool ptz = true;
        /// The profile's tt:PTZConfiguration is there but marked
        /// xsi:nil="true" (a null): no PTZ (PTZ operations on it fail as on a
        /// profile without one).
        bool ptz_nil = false;
    };

    /// A preset as GetPresets reports it.
    struct Preset {
        /// The preset's `token` attribute; nullopt leaves the attribute out.
        std::optional<QString> token;
        /// The preset's tt:Name element; nullopt leaves the element out.
        std::optional<QString> name;
        friend bool operator==(const Preset&, const Preset&) = default;
    };

    // ---------------------------------------------------------- recording

    /// Element values of one request's operation element, in document order.
    /// Keys are paths of local names below the operation element, joined with
    /// "/"; an attribute is the element's path + "@" + its local name.
    /// Attributes give an entry each (at the element's start); an element
    /// without child elements gives an entry with its text (at its end), unless
    /// it has attributes and blank text (<tt:PanTilt x="1" y="0"/> gives only
    /// its two attribute entries). Texts are taken exactly as sent (not
    /// trimmed); elements with children give no entry of their own. Examples:
    ///   ContinuousMove: {"ProfileToken","p"}, {"Velocity/PanTilt@x","1"},
    ///                   {"Velocity/PanTilt@y","-1"}, {"Velocity/Zoom@x","0.25"}
    ///   Stop:           {"ProfileToken","p"}, {"PanTilt","true"}, {"Zoom","true"}
    ///   SetPreset:      {"ProfileToken","p"}, {"PresetName","Stage"}
    /// An element that is present but empty (<PresetToken/>) gives an entry
    /// with empty text, so that "sent empty" and "not sent" differ.
    using Values = QList<QPair<QString, QString>>;

    /// How the camera judged a request's credentials.
    enum class Auth {
        NotRequired,  ///< operation needs none (GetSystemDateAndTime) or auth off
        Accepted,     ///< digest and Created time correct
        Missing,      ///< no Security header or no UsernameToken
        Malformed,    ///< token without nonce/created/password, or bad Base64 or time
        PlainText,    ///< PasswordText instead of PasswordDigest
        WrongUser,    ///< user name differs from the camera's
        WrongDigest,  ///< digest does not match the camera's password
        Stale,        ///< Created outside the window around the camera's clock
        Replayed,     ///< nonce seen before
        HttpRejected, ///< HTTP Digest mode: Authorization header missing or wrong
    };

    /// One request as the camera read it.
    struct Request {
        int connection = 0; ///< 1 for the first accepted connection, then 2, ...
        quint16 port = 0;   ///< the camera's port it arrived at
        QString path;       ///< "/onvif/ptz_service"
        QString service;    ///< "device", "media" or "ptz"
        QString operation;  ///< "ContinuousMove"; empty when the body was no SOAP
        Values values;      ///< see Values
        QString username;   ///< UsernameToken user name; empty when none was sent
        Auth auth = Auth::NotRequired;
        /// The "action" parameter of the Content-Type header, if any.
        QString soap_action;
        /// Every element below the operation element, in document order:
        /// its path (as in `values`, without attributes) and namespace URI.
        /// The camera refuses a request whose operation's children are not
        /// in the service's namespace, or whose deeper elements (the
        /// vectors' PanTilt and Zoom) are not in the ONVIF schema's ("tt"),
        /// with an env:Sender ter:InvalidArgVal fault.
        Values namespaces;
        /// The namespace URI of the first element at `path`, or an empty text.
        QString namespace_of(const QString& path) const;
        /// The value of the first key `key`, or an empty text.
        QString value(const QString& key) const;
        bool has(const QString& key) const;
        QStringList keys() const;
    };

    /// Readable one-line form of a request ("ContinuousMove ProfileToken=p
    /// Velocity/PanTilt@x=1 ..."), for test failure messages.
    static QString describe(const Request& request);
    static const char* auth_name(Auth auth);

    // ---------------------------------------------------------- scripts

    /// What the camera does with a request of an operation (after recording;
    /// scripts are applied after authentication succeeds, so a scripted fault
    /// never hides a refused password; use script_before_auth for that).
    struct Script {
        enum class Kind {
            Answer,          ///< the normal answer (after delay_ms)
            Never,           ///< read the request, keep the connection open, never answer
            Fault,           ///< SOAP fault with `reason`, `code`, `subcode`
            HttpStatus,      ///< bare HTTP status `status` with a short text body, no SOAP
            Malformed,       ///< HTTP 200 with a truncated, ill-formed SOAP envelope
            Oversized,       ///< HTTP 200 with a well-formed envelope of `size` bytes
            Reset,           ///< close the connection with a TCP reset, no answer.
                             ///< Some clients (Qt's own) send a request again once
                             ///< when their kept connection closed without an
                             ///< answer: script it for every request (times -1)
                             ///< for such a client to see the reset. A reset
                             ///< request's nonce may be used again (the camera
                             ///< never processed it).
            Empty,           ///< the request is carried out, and answered with HTTP
                             ///< `status` (204 or 200) without a body; a fault
                             ///< stays a fault
            CloseUnanswered, ///< the request is carried out; then the
                             ///< connection is closed (its end, no reset)
                             ///< without an answer
            EntityBomb,      ///< HTTP 200 whose envelope has a DOCTYPE with entities
                             ///< used in the answer's text (a client must not expand)
            Chunked,         ///< HTTP 200, chunked without Content-Length: the
                             ///< normal empty answer, then `size` bytes of white
                             ///< space (-1: without end, as fast as the client
                             ///< reads, until it hangs up). With `chunk_size_line`
                             ///< set, all of it is one chunk that declares that size.
        };
        Kind kind = Kind::Answer;
        /// Wait this long before carrying out the kind (any kind but Never).
        int delay_ms = 0;
        /// Fault: the env:Reason/env:Text.
        QString reason;
        /// Fault: env:Code/env:Value, e.g. "env:Receiver" or "env:Sender".
        QString code = QStringLiteral("env:Receiver");
        /// Fault: env:Subcode/env:Value, e.g. "ter:ActionFailed"; empty: none.
        QString subcode;
        /// HttpStatus: the status; Fault: 0 takes 400 for env:Sender, else 500.
        int status = 0;
        /// Oversized: total body size in bytes (default 8 MiB); Chunked: the
        /// filler after the answer (-1: endless).
        qint64 size = 8 * 1024 * 1024;
        /// Chunked: wait this long between two chunks of 64 bytes of filler
        /// (0: 64 KiB chunks as fast as the client reads).
        int chunk_interval_ms = 0;
        /// Chunked: when not empty, the answer is a single chunk whose size
        /// line is this text, as sent ("7fffffffffffffff"), whatever follows;
        /// the answer and its filler are its data, without further framing.
        QByteArray chunk_size_line;
        /// How many requests the script applies to; then it is dropped.
        /// -1: every request until cleared.
        int times = -1;

        static Script answer() { return {}; }
        static Script slow(int delay_ms);
        static Script never();
        static Script fault(const QString& reason, const QString& code = "env:Receiver",
                            const QString& subcode = {});
        static Script http_status(int status);
        static Script malformed();
        static Script oversized(qint64 bytes = 8 * 1024 * 1024);
        static Script chunked(qint64 bytes = -1);
        /// Chunked: one chunk declaring `size_line` (hex) as its size, then
        /// the answer and filler without end.
        static Script huge_chunk(const QByteArray& size_line = "7fffffffffffffff");
        static Script reset();
        static Script entity_bomb();
        /// Empty: carried out, answered 204 (no Content-Length) or 200 with
        /// Content-Length 0.
        static Script empty(int status = 204);
        static Script close_unanswered();
        /// Copy that applies to the next `n` requests only.
        Script once(int n = 1) const {
            Script s = *this;
            s.times = n;
            return s;
        }
    };

    /// The operation name that scripts every operation. A script for a named
    /// operation wins over it.
    static inline const QString ALL = QStringLiteral("*");

    /// Scripts `operation` ("GetPresets") or ALL. Replaces an earlier script.
    void script(const QString& operation, const Script& script);
    /// Like script, but carried out before authentication is checked.
    void script_before_auth(const QString& operation, const Script& script);
    /// Drops the script of `operation` (empty: all scripts).
    void clear_script(const QString& operation = {});

    // ---------------------------------------------------------- settings

    /// Where the camera listens.
    enum class Loopback {
        V4, ///< 127.0.0.1
        V6, ///< ::1 (port() is 0 where the machine has no IPv6 loopback)
    };
    explicit FakeOnvifCamera(QObject* parent = nullptr);
    explicit FakeOnvifCamera(Loopback loopback, QObject* parent = nullptr);
    ~FakeOnvifCamera() override;
    FakeOnvifCamera(const FakeOnvifCamera&) = delete;
    FakeOnvifCamera& operator=(const FakeOnvifCamera&) = delete;

    /// The port the camera listens on (127.0.0.1); 0 if listening failed.
    quint16 port() const;
    /// "http://127.0.0.1:<port>" + path.
    QString url(const QString& path = QStringLiteral("/onvif/device_service")) const;

    /// The camera's own user and password (defaults "admin" / "secret").
    void set_credentials(const QString& username, const QString& password);
    /// False: every operation is served without credentials (a camera with
    /// authentication switched off); a token that is sent is then not checked.
    void set_require_auth(bool required);
    /// Operations served without credentials (default: GetSystemDateAndTime).
    void set_unauthenticated_operations(const QStringList& operations);
    /// HTTP status of the NotAuthorized fault: 400 (default) or 401.
    void set_auth_failure_status(int status);
    /// Seconds that the camera's clock runs ahead of the system's (negative:
    /// behind). Used by GetSystemDateAndTime and the Created check.
    void set_clock_offset(qint64 seconds);
    qint64 clock_offset() const;
    /// Largest allowed |Created - camera time| in seconds (default 30).
    void set_created_window_seconds(int seconds);
    /// Whether a nonce used before is refused (default true).
    void set_reject_replayed_nonces(bool reject);
    /// HTTP Digest authentication on every request, in addition to the
    /// UsernameToken (default off). Uses the same user name and password.
    void set_http_digest(bool on);

    /// The media profiles, in order (default: one profile "profile_1",
    /// "MainStream", with PTZ). Presets of profiles no longer listed are kept.
    void set_profiles(const QList<Profile>& profiles);
    QList<Profile> profiles() const;
    /// The presets of the profile with `profile_token`, in order (default:
    /// none). As on a camera, every PTZ operation checks its ProfileToken: an
    /// unknown one is an env:Sender ter:InvalidArgVal/ter:NoProfile fault, one
    /// of a profile without PTZ configuration ter:NoPTZProfile (both HTTP 400).
    /// SetPreset without PresetToken stores a new preset under the next free
    /// number ("1", "2", ...; name "Preset <token>" when no PresetName is
    /// sent); with one it renames that preset. An unknown PresetToken
    /// (GotoPreset, SetPreset, RemovePreset) is ter:NoToken, a PresetName
    /// that another preset has ter:PresetExist. ContinuousMove needs a
    /// Velocity with values in [-1, 1] (else ter:InvalidVelocity).
    void set_presets(const QString& profile_token, const QList<Preset>& presets);
    QList<Preset> presets(const QString& profile_token) const;

    /// What SetPresetResponse carries as its tptz:PresetToken.
    enum class SetPresetAnswer {
        Stored,  ///< the token of the stored preset (default)
        Text,    ///< the text given to set_set_preset_answer (the preset is
                 ///< still stored under its real token)
        Omitted, ///< no PresetToken element at all
    };
    void set_set_preset_answer(SetPresetAnswer answer, const QString& text = {});

    /// Whether GetCapabilities/GetServices report a PTZ service (default true).
    void set_advertise_ptz(bool advertise);
    /// Host written in the reported service addresses (default "127.0.0.1").
    void set_service_host(const QString& host);
    /// Serves media and PTZ on a second port of their own, which the
    /// reported addresses name; the first port then serves the device
    /// service only (media and PTZ requests to it get HTTP 404, as on a
    /// camera that keeps them elsewhere), and the second the others only.
    /// Returns the second port (0 if listening failed); repeated calls
    /// return the same port.
    quint16 open_service_port();
    /// The port written in the media and PTZ addresses instead of the one
    /// they are served on (0: the real one). For a port nobody listens on.
    void set_reported_service_port(quint16 port);
    /// Scheme and authority written in the media and PTZ addresses in place
    /// of "http://<service host>:<port>" ("http://192.168.1.64", as a camera
    /// behind port forwarding reports its own LAN address); empty: that
    /// default. They are still served where they are.
    void set_reported_service_base(const QString& base);

    // ---------------------------------------------------------- connections

    /// Closes a kept-alive connection that has waited this long for its
    /// next request (0, the default: never), as many cameras do after a
    /// second or so. A request that arrives once the end was sent is
    /// refused with a reset and not recorded.
    void set_idle_close_ms(int ms);
    /// Closes every connection that waits for its next request now, in the
    /// same way, and returns once the client's side has taken each end (or
    /// after `timeout_ms`); returns how many it closed.
    int close_idle_connections(int timeout_ms = 5000);
    /// Idle connections closed so far (by time or close_idle_connections),
    /// counted once the client's side has taken the end.
    int idle_close_count() const;
    /// A request that arrives on a kept-alive connection that has waited
    /// at least this long since its last answer (0, the default: never)
    /// closes the connection unanswered (its end, no reset), and is not
    /// recorded: a server whose idle time-out fires just as the request
    /// arrives. The first request of a connection is always read.
    void set_close_late_requests_ms(int ms);
    /// Connections closed so far by set_close_late_requests_ms.
    int late_request_close_count() const;
    /// Answers with headers folded over several lines (obs-fold: a line
    /// that begins with a blank continues the header before it):
    /// Content-Type, Content-Length, WWW-Authenticate and a header of its
    /// own, X-Camera-Note.
    void set_fold_headers(bool fold);

    // ---------------------------------------------------------- camera state

    /// True after an accepted ContinuousMove, false after an accepted Stop.
    bool moving() const;
    /// The last accepted GotoPreset's token (empty: none).
    QString last_goto_preset() const;

    // ---------------------------------------------------------- records

    QList<Request> requests() const;
    /// The requests of one operation, in order.
    QList<Request> requests(const QString& operation) const;
    /// The operation names of all requests, in order.
    QStringList operations() const;
    int request_count() const;
    void clear_requests();
    /// Connections accepted so far (0: no client ever connected).
    int connection_count() const;
    /// Connections that are open now.
    int open_connection_count() const;
    /// Closes every connection held by a Never script (or waiting in a delay).
    /// A client may send the request again on a new connection.
    void close_held_connections();

    /// Spins the calling thread's event loop until at least `count` requests
    /// have been recorded; false after `timeout_ms`.
    bool wait_for_requests(int count, int timeout_ms = 5000) const;

Q_SIGNALS:
    /// Emitted on the camera object's thread (queued) after each recorded request.
    void request_received(const QString& operation);

private:
    std::unique_ptr<FakeOnvifCameraServer> _server;
};

} // namespace spotwarden::testing

namespace spotwarden::test {
using testing::FakeOnvifCamera;
} // namespace spotwarden::test
