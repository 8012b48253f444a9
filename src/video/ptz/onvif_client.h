#pragma once
// A small ONVIF client: SOAP 1.2 over HTTP/1.1 on a TCP connection of its own
// (kept open between calls made in quick succession), for the device, media
// and PTZ services that the PTZ back-end needs. Each request is sent once: a
// connection idle for longer than half a second is not used again (a server
// may be closing it just then), one that the camera closed while idle is seen
// before it is used again, and one that ends before the answer fails the call.
//
// Every call blocks its caller until the camera has answered: it runs a local
// event loop that ends on the answer, on the call's time-out, or as soon as
// the calling QThread is asked to stop (QThread::requestInterruption). The
// objects belong to the thread that made them and must be used there only.
//
// Credentials go to the camera as a WS-Security UsernameToken with a password
// digest, its Created time taken from the camera's clock (asked for with
// GetSystemDateAndTime first); an HTTP Digest challenge (MD5 or SHA-256) is
// answered, while a camera that offers only HTTP Basic is refused (that would
// send the password in clear). Answers are read namespace-aware with
// QXmlStreamReader; a document type declaration is refused, so no entity is
// ever expanded. No answer body larger than ANSWER_LIMIT_BYTES is ever held,
// whatever its Content-Length or chunk sizes declare (see http_answer.h). Every failure is an
// OnvifError whose text is short and fit to show to the operator; no
// password, nonce or digest is ever part of it.

#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace spotwarden::video::onvif {

/// How long one call waits for the camera's answer.
inline constexpr int CALL_TIMEOUT_MS = 5000;
/// The largest answer read from the camera.
inline constexpr std::int64_t ANSWER_LIMIT_BYTES = 4 * 1024 * 1024;
/// The path of the device service on every ONVIF camera.
inline constexpr const char* DEVICE_SERVICE_PATH = "/onvif/device_service";

/// A failure of the client: a time-out, a refused connection, an HTTP error,
/// a SOAP fault (its reason text) or an answer that cannot be read.
class OnvifError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The camera gave no answer: a time-out, a refused or reset connection, an
/// unknown host, an answer too large to read, or a call cancelled because its
/// thread is asked to stop.
class TransportError : public OnvifError {
public:
    using OnvifError::OnvifError;
};

/// The camera answered with a SOAP fault; the text is the fault's reason.
class SoapFault : public OnvifError {
public:
    using OnvifError::OnvifError;
};

/// One element of an answer, as read: namespace URI, local name, attributes
/// (local name to value), its own text (as sent), its child elements and
/// whether it is marked as null.
struct XmlElement {
    QString ns;
    QString name;
    std::vector<std::pair<QString, QString>> attributes;
    QString text;
    std::vector<XmlElement> children;
    /// Marked xsi:nil="true" (or "1"): the element stands for a null.
    bool nil = false;

    /// The first child with that local name (any namespace), or null.
    const XmlElement* child(const QString& local_name) const;
    /// All children with that local name, in order.
    std::vector<const XmlElement*> children_named(const QString& local_name) const;
    /// The attribute's value, or nullopt when it is missing.
    std::optional<QString> attribute(const QString& local_name) const;
};

/// A request: a JSON object whose members are the request's element names in
/// order. Top-level members become elements of the service's namespace;
/// a member that is an object becomes an element whose members are elements
/// of the ONVIF schema namespace ("tt"), and the scalar members of those are
/// written as attributes (as ONVIF's vectors are: PanTilt x="..." y="...").
/// Booleans are written "true"/"false", numbers in their shortest form.
using Request = nlohmann::ordered_json;

/// A media profile, as GetProfiles gives it.
struct MediaProfile {
    std::optional<QString> token; ///< the token attribute; nullopt when missing
    /// A PTZConfiguration element is present and not null (xsi:nil).
    bool has_ptz_configuration = false;
};

/// A PTZ preset, as GetPresets gives it.
struct PresetRecord {
    std::optional<QString> token; ///< the token attribute; nullopt when missing
    std::optional<QString> name;  ///< the Name element; nullopt when missing
};

/// The shared connection state of a camera and its services.
class Transport;

/// The media service of a camera.
class MediaService {
public:
    explicit MediaService(std::shared_ptr<Transport> transport, QString address);
    /// The camera's media profiles in its order (possibly empty).
    std::vector<MediaProfile> GetProfiles();
    const QString& address() const { return _address; }

private:
    std::shared_ptr<Transport> _transport;
    QString _address;
};

/// The PTZ service of a camera.
class PtzService {
public:
    explicit PtzService(std::shared_ptr<Transport> transport, QString address);
    /// ContinuousMove, Stop and GotoPreset also take a 2xx answer without a
    /// body (a 204, an empty 200) as success: their results are not read.
    void ContinuousMove(const Request& request);
    void Stop(const Request& request);
    /// The presets in the camera's order (possibly empty).
    std::vector<PresetRecord> GetPresets(const Request& request);
    void GotoPreset(const Request& request);
    /// The stored preset's token; nullopt when the answer carries none.
    std::optional<QString> SetPreset(const Request& request);
    const QString& address() const { return _address; }

private:
    std::shared_ptr<Transport> _transport;
    QString _address;
};

/// A camera reached through its device service at http://host:port. Making
/// one talks to the camera: GetSystemDateAndTime (for the clock difference,
/// sent without credentials), then GetCapabilities (GetServices when that is
/// refused) for the media and PTZ service addresses. Every request goes to
/// the host given here, so a camera's answer never sends our credentials
/// elsewhere: a reported address on the camera's own host (the one given
/// here, or the address reached) keeps its port, path and query; one on any
/// other host (a camera behind port forwarding reports its own LAN address)
/// is reached at the host and port given here, with its path and query.
class OnvifCamera {
public:
    /// Throws OnvifError.
    OnvifCamera(const QString& host, std::int64_t port, const QString& username,
                const QString& password, int timeout_ms = CALL_TIMEOUT_MS);
    ~OnvifCamera();
    OnvifCamera(const OnvifCamera&) = delete;
    OnvifCamera& operator=(const OnvifCamera&) = delete;

    /// Throws OnvifError when the camera reported no media service.
    std::shared_ptr<MediaService> create_media_service();
    /// Throws OnvifError when the camera reported no PTZ service.
    std::shared_ptr<PtzService> create_ptz_service();

    /// Seconds the camera's clock runs ahead of ours (0 when it did not say).
    std::int64_t clock_offset_seconds() const;

private:
    bool _read_capabilities();
    void _read_services();

    std::shared_ptr<Transport> _transport;
    QString _media_address;
    QString _ptz_address;
};

// Exposed for tests ---------------------------------------------------------

/// Base64(SHA-1(nonce + created + password)), as the UsernameToken profile
/// defines the password digest.
QByteArray password_digest(const QByteArray& nonce, const QString& created,
                           const QString& password);

/// Reads a SOAP answer: the first element of the Body. Throws OnvifError for
/// an ill-formed document, a document type declaration, nesting deeper than
/// 64 levels, a missing Envelope or Body, and a SOAP fault (its reason text).
XmlElement parse_soap_body(const QByteArray& document);

} // namespace spotwarden::video::onvif
