/*
 * Drives a pan-tilt-zoom camera by turning each operation into a request to the ONVIF client.
 * connect() must succeed first: it opens the camera, picks a media profile and keeps that
 * profile's token, which the later requests carry to say which profile they act on. Speeds, names
 * and tokens are cleaned before they are sent. Failures thrown by the client come out as
 * PtzBackendError with a prefix naming the operation and the original failure nested inside.
 */
#include "video/ptz/ptz_backends.h"

#include "core/clamp.h"

#include <QCoreApplication>

#include <exception>
#include <nlohmann/json.hpp>

namespace spotwarden::video {

// The ONVIF client is built in: loading it cannot fail.
const QString _onvif_import_error;

namespace {

/// Wraps the failure being handled: the prefix and its text, with the
/// failure as nested cause. Must be called inside a catch block.
[[noreturn]] void rethrow_wrapped(const char* prefix) {
    // Stays empty when the failure is not a std::exception, so the message is then the prefix
    // alone.
    std::string text;
    try {
        // Throwing again is how the type of the failure being handled is found out without passing
        // it in.
        throw;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    // The inner handler has ended by now, so the current exception is again the caller's, and that
    // is the one nested here.
    std::throw_with_nested(PtzBackendError(std::string(prefix) + text));
}

QString trimmed(const std::optional<QString>& text) {
    return text ? text->trimmed() : QString();
}

} // namespace

// ------------------------------------------------------------------ PtzBackend

PtzBackend::~PtzBackend() = default;

// The interface's operations have bodies instead of being pure virtual, so a back-end lacking an
// override still compiles and fails only when that operation is called.
void PtzBackend::connect() {
    throw NotImplementedError();
}
void PtzBackend::disconnect() {
    throw NotImplementedError();
}
void PtzBackend::continuous_move(double, double, double) {
    throw NotImplementedError();
}
void PtzBackend::stop() {
    throw NotImplementedError();
}
QList<PtzPreset> PtzBackend::get_presets() {
    throw NotImplementedError();
}
void PtzBackend::goto_preset(const QString&) {
    throw NotImplementedError();
}
QString PtzBackend::set_preset(const QString&, const std::optional<QString>&) {
    throw NotImplementedError();
}

// ------------------------------------------------------------------ OnvifBackend

OnvifBackend::OnvifBackend(const QString& host_, std::int64_t port_, const QString& username_,
                           const QString& password_)
    : host(host_.trimmed()), port(port_), username(username_), password(password_) {}

OnvifBackend::~OnvifBackend() = default;

void OnvifBackend::connect() {
    if (!_onvif_import_error.isEmpty()) {
        throw PtzBackendError(
            QStringLiteral("ONVIF backend unavailable. %1. Install a build of this program that "
                           "includes the ONVIF client (running: %2)")
                .arg(_onvif_import_error, QCoreApplication::applicationFilePath()));
    }
    if (host.isEmpty()) {
        throw PtzBackendError("ONVIF camera IP/host is required.");
    }
    if (port <= 0) {
        throw PtzBackendError("ONVIF port must be > 0.");
    }
    // Results are gathered in locals and stored only at the end, so a failed connect() leaves the
    // members, and any earlier connection, as they were.
    std::shared_ptr<onvif::OnvifCamera> camera;
    std::shared_ptr<onvif::MediaService> media;
    std::shared_ptr<onvif::PtzService> ptz;
    std::vector<onvif::MediaProfile> profiles;
    try {
        // Constructing the camera already talks to it, so this belongs inside the try block.
        camera = std::make_shared<onvif::OnvifCamera>(host, port, username, password);
        media = camera->create_media_service();
        ptz = camera->create_ptz_service();
        profiles = media->GetProfiles();
    } catch (...) {
        rethrow_wrapped("ONVIF connection failed: ");
    }
    if (profiles.empty()) {
        throw PtzBackendError("ONVIF camera returned no media profiles.");
    }
    // The first profile with a PTZ configuration wins; if none has one, the first profile is used.
    // With flags false, true, true the second is chosen. The pointer refers into profiles, which
    // must not change while it is in use.
    const onvif::MediaProfile* chosen = &profiles.front();
    for (const onvif::MediaProfile& p : profiles) {
        if (p.has_ptz_configuration) {
            chosen = &p;
            break;
        }
    }
    const QString token = trimmed(chosen->token);
    if (token.isEmpty()) {
        throw PtzBackendError("ONVIF profile token not available.");
    }
    _camera = std::move(camera);
    _media = std::move(media);
    _ptz = std::move(ptz);
    _profile_token = token;
}

// Can be called when not connected or twice in a row, since resetting an empty pointer does
// nothing. Clearing the token as well makes is_connected() false.
void OnvifBackend::disconnect() {
    _ptz.reset();
    _media.reset();
    _camera.reset();
    _profile_token.clear();
}

// Looks only at local state and does not ask the camera, so a lost link shows up as a failure of
// the operation itself.
void OnvifBackend::_ensure_connected() const {
    if (!is_connected()) {
        throw PtzBackendError("PTZ backend is not connected.");
    }
}

double OnvifBackend::_clamp_speed(double v) {
    return core::clamp_to_range(v, -1.0, 1.0);
}

void OnvifBackend::continuous_move(double pan_speed, double tilt_speed, double zoom_speed) {
    _ensure_connected();
    const double pan = _clamp_speed(pan_speed);
    const double tilt = _clamp_speed(tilt_speed);
    const double zoom = _clamp_speed(zoom_speed);
    onvif::Request velocity = onvif::Request::object();
    // Pan and tilt travel together, so one moving axis also sends the other as zero: speeds 1.7,
    // 0, 0 give PanTilt x=1.0 y=0.0 and no Zoom.
    if (pan != 0.0 || tilt != 0.0) {
        // -0.0 is sent as 0.0.
        velocity["PanTilt"] = {{"x", pan + 0.0}, {"y", tilt + 0.0}};
    }
    if (zoom != 0.0) {
        velocity["Zoom"] = {{"x", zoom}};
    }
    // With all three speeds zero nothing is sent; ending a movement is left to stop().
    if (velocity.empty()) {
        return;
    }
    onvif::Request request = onvif::Request::object();
    // Request members keep their insertion order, which becomes the element order, so ProfileToken
    // must be added before Velocity.
    request["ProfileToken"] = _profile_token.toStdString();
    request["Velocity"] = velocity;
    try {
        _ptz->ContinuousMove(request);
    } catch (...) {
        rethrow_wrapped("ONVIF move failed: ");
    }
}

void OnvifBackend::stop() {
    _ensure_connected();
    onvif::Request request = onvif::Request::object();
    request["ProfileToken"] = _profile_token.toStdString();
    // Both flags are set whatever was moving, because no record of the last movement is kept.
    request["PanTilt"] = true;
    request["Zoom"] = true;
    try {
        _ptz->Stop(request);
    } catch (...) {
        rethrow_wrapped("ONVIF stop failed: ");
    }
}

QList<PtzPreset> OnvifBackend::get_presets() {
    _ensure_connected();
    onvif::Request request = onvif::Request::object();
    request["ProfileToken"] = _profile_token.toStdString();
    std::vector<onvif::PresetRecord> records;
    try {
        records = _ptz->GetPresets(request);
    } catch (...) {
        rethrow_wrapped("ONVIF preset list failed: ");
    }
    QList<PtzPreset> out;
    for (const onvif::PresetRecord& record : records) {
        const QString token = trimmed(record.token);
        // A preset without a token could not be recalled, as goto_preset() refuses an empty one,
        // so it is left out of the list.
        if (token.isEmpty()) {
            continue;
        }
        QString name = trimmed(record.name);
        // A missing or blank name is replaced by one built from the token: token 3 is shown as
        // "Preset 3".
        if (name.isEmpty()) {
            name = QStringLiteral("Preset ") + token;
        }
        out.append(PtzPreset(token, name));
    }
    return out;
}

void OnvifBackend::goto_preset(const QString& preset_token) {
    _ensure_connected();
    const QString token = preset_token.trimmed();
    if (token.isEmpty()) {
        throw PtzBackendError("Preset token is required.");
    }
    onvif::Request request = onvif::Request::object();
    request["ProfileToken"] = _profile_token.toStdString();
    request["PresetToken"] = token.toStdString();
    try {
        _ptz->GotoPreset(request);
    } catch (...) {
        rethrow_wrapped("ONVIF goto preset failed: ");
    }
}

QString OnvifBackend::set_preset(const QString& name, const std::optional<QString>& preset_token) {
    _ensure_connected();
    const QString clean_name = name.trimmed();
    if (clean_name.isEmpty()) {
        throw PtzBackendError("Preset name is required.");
    }
    onvif::Request request = onvif::Request::object();
    request["ProfileToken"] = _profile_token.toStdString();
    request["PresetName"] = clean_name.toStdString();
    const QString token = trimmed(preset_token);
    // A missing or blank token means a new preset, so PresetToken is omitted; otherwise the named
    // preset is the one stored.
    if (!token.isEmpty()) {
        request["PresetToken"] = token.toStdString();
    }
    std::optional<QString> result;
    try {
        result = _ptz->SetPreset(request);
    } catch (...) {
        rethrow_wrapped("ONVIF set preset failed: ");
    }
    if (result && !result->isEmpty()) {
        return result->trimmed();
    }
    // Without a token in the answer, the requested one is returned, which is empty when a new
    // preset was asked for.
    return token;
}

} // namespace spotwarden::video
