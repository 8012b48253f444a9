#pragma once
// One way to drive a pan-tilt-zoom camera, whatever its protocol: the
// back-end interface PtzBackend, its ONVIF back-end, the preset record and
// the error type of every back-end failure. Every operation blocks its caller
// until the camera has answered; a back-end is used by one thread at a time
// (the PTZ controller's worker), keeps no cache, never retries and writes
// nothing to the log.

#include "core/not_implemented.h"
#include "video/ptz/onvif_client.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace spotwarden::video {

/// One camera preset.
struct PtzPreset {
    QString token;
    QString name;
    PtzPreset(QString token_, QString name_) : token(std::move(token_)), name(std::move(name_)) {}
    friend bool operator==(const PtzPreset&, const PtzPreset&) = default;
};

/// The failure of a back-end operation. Its message is complete and written
/// for the operator. When it wraps a failure of the ONVIF client, that
/// failure is its nested cause (std::nested_exception, as thrown by
/// std::throw_with_nested).
class PtzBackendError : public std::runtime_error {
public:
    explicit PtzBackendError(const std::string& message) : std::runtime_error(message) {}
    explicit PtzBackendError(const char* message) : std::runtime_error(message) {}
    explicit PtzBackendError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

/// Raised by the interface's own versions of the operations.
using core::NotImplementedError;

/// The back-end interface. Each operation fails with NotImplementedError
/// here; a back-end overrides all seven.
class PtzBackend {
public:
    virtual ~PtzBackend();
    virtual void connect();
    virtual void disconnect();
    virtual void continuous_move(double pan_speed, double tilt_speed, double zoom_speed);
    virtual void stop();
    virtual QList<PtzPreset> get_presets();
    virtual void goto_preset(const QString& preset_token);
    /// Stores a preset (a new one, or the one named by `preset_token`) and
    /// returns the stored preset's token.
    virtual QString set_preset(const QString& name,
                               const std::optional<QString>& preset_token = std::nullopt);
};

/// Why loading the ONVIF client failed; empty when it was loaded. The client
/// is built into the program, so loading it cannot fail and this stays empty.
extern const QString _onvif_import_error;

/// A camera reached through its ONVIF device, media and PTZ services.
class OnvifBackend : public PtzBackend {
public:
    /// No network traffic. `host` is trimmed; user name and password are
    /// kept exactly as given.
    explicit OnvifBackend(const QString& host, std::int64_t port = 80,
                          const QString& username = QString(), const QString& password = QString());
    ~OnvifBackend() override;

    void connect() override;
    void disconnect() override;
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed) override;
    void stop() override;
    QList<PtzPreset> get_presets() override;
    void goto_preset(const QString& preset_token) override;
    QString set_preset(const QString& name,
                       const std::optional<QString>& preset_token = std::nullopt) override;

    /// Limits a speed to -1.0..1.0; NaN gives 1.0.
    static double _clamp_speed(double v);

    const QString host;
    const std::int64_t port;
    const QString username;
    const QString password;

    bool is_connected() const { return _ptz != nullptr && !_profile_token.isEmpty(); }
    const QString& profile_token() const { return _profile_token; }

private:
    void _ensure_connected() const;

    std::shared_ptr<onvif::OnvifCamera> _camera;
    std::shared_ptr<onvif::MediaService> _media;
    std::shared_ptr<onvif::PtzService> _ptz;
    QString _profile_token;
};

} // namespace spotwarden::video
