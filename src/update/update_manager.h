#pragma once
// UpdateManager: asks the release channel's update manifest for the newest
// version, compares it with the client's own version, remembers the outcome
// in "update_state.json" and offers trusted download and release-notes links.
// QML sees it as "updateManager" (the update centre window binds to it).
// Everything runs on the main thread.

#include "core/loose.h"
#include "core/release_config.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace spotwarden::core {

/// The whole state the manager shows and stores.
struct UpdateSnapshot {
    QString latest_version; ///< version named by the last applied manifest
    QString release_date;   ///< its release date, as the manifest wrote it
    QString download_url;   ///< trusted download link of that manifest, or empty
    QString notes_url;      ///< trusted release-notes link of that manifest, or empty
    QString message = QStringLiteral("Update checks are not configured.");
    QString severity = QStringLiteral("info"); ///< "info" or "warning"
    QString last_checked_at; ///< UTC time of the last check that reached the server
    bool update_available = false;
    bool operator==(const UpdateSnapshot&) const = default;
};

class UpdateManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool backendConfigured READ backendConfigured NOTIFY stateChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY stateChanged)
    Q_PROPERTY(QString lastCheckedText READ lastCheckedText NOTIFY stateChanged)
    Q_PROPERTY(QString releaseDateText READ releaseDateText NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY stateChanged)
    Q_PROPERTY(QString notesUrl READ notesUrl NOTIFY stateChanged)
    Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY stateChanged)

public:
    /// Largest manifest body accepted; a larger one fails the check.
    static constexpr qint64 MANIFEST_MAX_BYTES = 1024 * 1024;
    /// Time a manifest request may take from sending to its last byte.
    static constexpr std::chrono::milliseconds REQUEST_TIMEOUT{15000};

    /// Keeps `config`, takes the channel trimmed ("server" when empty), reads
    /// the manifest address once and loads the state file. Sends nothing,
    /// emits nothing, writes no file. Throws when no directory at all can be
    /// created for the state file.
    explicit UpdateManager(ReleaseConfig config, const QString& channel = QStringLiteral("server"),
                           QObject* parent = nullptr);
    ~UpdateManager() override;

    // QML properties.
    bool busy() const { return _busy; }
    bool backendConfigured() const { return _updates_configured(); }
    QString currentVersion() const;
    QString latestVersion() const;
    QString lastCheckedText() const;
    QString releaseDateText() const;
    QString statusText() const { return _status_body(); }
    bool updateAvailable() const { return _snapshot.update_available; }
    QString notesUrl() const { return _snapshot.notes_url; }
    QString downloadUrl() const;

    // For the program's own use.
    const UpdateSnapshot& snapshot() const { return _snapshot; }
    const QString& channel() const { return _channel; }
    const QString& state_path() const { return _state_path; }
    const QString& manifest_url() const { return _manifest_url; }

    /// The configured manifest address, trimmed; empty: checks not configured.
    QString _resolve_manifest_url() const;
    bool _updates_configured() const { return !_manifest_url.isEmpty(); }
    /// Replaces the snapshot with the state file's content (defaults for
    /// whatever is missing, malformed or does not count).
    void _load_state();
    /// Writes the whole snapshot to the state file; throws std::runtime_error
    /// when it cannot be written.
    void _persist_state();
    /// Stores `busy`; emits stateChanged only when it changed.
    void _set_busy(bool busy);
    /// The manifest request; throws std::runtime_error with
    /// "Update manifest URL must use HTTPS." unless the address begins with
    /// exactly "https://".
    QNetworkRequest _base_request() const;
    /// Starts one check; `notify_user` reports its end with operationFinished.
    void _check(bool notify_user, const QString& reason);
    /// Applies a manifest object to the snapshot, saves it, emits stateChanged.
    void _finalize_manifest(const JsonValue& payload);
    QString _status_body() const;
    /// Lower-case host names of the manifest, downloads and website addresses.
    QSet<QString> _allowed_hosts() const;
    /// The trimmed text when it is an https link on an allowed host, else "".
    QString _validated_external_url(const QString& raw) const;
    /// The website address without trailing "/" followed by "/download".
    QString _download_page_url() const;

    /// Shortens the request time-out (tests).
    void _set_request_timeout(std::chrono::milliseconds timeout) { _request_timeout = timeout; }

public Q_SLOTS:
    void manualCheck();
    void startupCheck();
    void openDownloadPage();
    void openReleaseNotes();

Q_SIGNALS:
    void stateChanged();
    void operationFinished(const QString& title, const QString& message, const QString& severity);

private:
    struct RequestWatch;
    void _finish(QNetworkReply* reply, bool notify_user, const RequestWatch& watch);
    /// _persist_state; a failure is logged and the check goes on.
    void _persist_state_or_log();
    void _report_failure(bool notify_user);

    ReleaseConfig _config;
    QString _channel;
    QString _manifest_url;
    QNetworkAccessManager* _network = nullptr;
    bool _busy = false;
    UpdateSnapshot _snapshot;
    QString _state_path;
    std::chrono::milliseconds _request_timeout = REQUEST_TIMEOUT;
};

} // namespace spotwarden::core
