/*
 * Fetches a release manifest, compares its version with the running one and keeps the outcome in
 * _snapshot, which is also written to a JSON file so that it survives a restart. The two public
 * checks enter _check, which sends the request and returns; _finish runs later, once the reply has
 * ended by answer, error, timeout or excess size. A readable manifest goes on to
 * _finalize_manifest and a failed one to _report_failure, and both save the snapshot before they
 * emit stateChanged. Links from the manifest are kept only if they use https and a host known from
 * the configuration.
 */
#include "update/update_manager.h"

#include "core/app_paths.h"
#include "core/log_config.h"
#include "core/logger.h"
#include "update/update_manager_rules.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace spotwarden::core {

using namespace update_manager;

namespace {

// A function-local static, so the logger is looked up at the first call and not during static
// initialisation.
logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("core.update_manager");
    return logger;
}

const QString kInfo = QStringLiteral("info");
const QString kWarning = QStringLiteral("warning");
const QString kUpdates = QStringLiteral("Updates");
const QString kCheckFailed = QStringLiteral("Update check failed");

// A missing key and an empty value look the same to the caller: both give an empty string.
QString member_text(const JsonValue& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? QString() : _counted_text(*it);
}

/// `text` without the password of `address` (Qt's error texts quote the
/// address of the request in full).
QString without_password(QString text, const QString& address) {
    const QUrl url(address);
    if (url.password().isEmpty()) {
        return text;
    }
    // With user u and password pw, the address part u:pw@host becomes u@host. Both the readable
    // and the percent-encoded spelling are replaced, as an error text may quote either.
    const QString safe = url.toString(QUrl::RemovePassword);
    text.replace(url.toString(), safe);
    text.replace(url.toString(QUrl::FullyEncoded), safe);
    // Catches the password where the text quotes the address in some other form than the two
    // above, by its place between the colon and the at sign.
    for (const QString& password :
         {url.password(QUrl::FullyDecoded), url.password(QUrl::FullyEncoded)}) {
        text.replace(QLatin1Char(':') + password + QLatin1Char('@'), QStringLiteral("@"));
    }
    return text;
}

QString app_version() {
    return QString::fromLatin1(app_paths::APP_VERSION);
}

} // namespace

/// What happened to one request besides Qt's own outcome.
struct UpdateManager::RequestWatch {
    // Both flags must be set before abort() is called: abort() emits finished at once, and _finish
    // reads them there.
    bool timed_out = false;
    bool too_large = false;
    QTimer* deadline = nullptr; ///< child of the reply
};

UpdateManager::UpdateManager(ReleaseConfig config, const QString& channel, QObject* parent)
    : QObject(parent), _config(std::move(config)) {
    // A channel that is empty or only blanks becomes "server".
    _channel = channel.trimmed();
    if (_channel.isEmpty()) {
        _channel = QStringLiteral("server");
    }
    _manifest_url = _resolve_manifest_url();
    _network = new QNetworkAccessManager(this);
    // _load_state reads from this path, so it has to be set first.
    _state_path = app_paths::get_update_state_path();
    _load_state();
}

UpdateManager::~UpdateManager() = default;

// ------------------------------------------------------------------ state

QString UpdateManager::_resolve_manifest_url() const {
    return _config.update_manifest_url().trimmed();
}

// Fills a fresh snapshot from the file and installs it whole. A field that is missing or empty
// takes its fallback, so a first start without a state file gives severity "info", no update and a
// message that depends on whether checks are configured.
void UpdateManager::_load_state() {
    // A whole number keeps its digits, however many.
    const JsonValue data = app_paths::load_optional_json(_state_path, true);
    const auto text = [&](const char* key, const QString& fallback) {
        const QString value = member_text(data, key);
        return value.isEmpty() ? fallback : value;
    };
    UpdateSnapshot s;
    s.latest_version = text("latest_version", {});
    s.release_date = text("release_date", {});
    s.download_url = text("download_url", {});
    s.notes_url = text("notes_url", {});
    s.message = text("message", _updates_configured()
                                    ? QStringLiteral("No update check performed yet.")
                                    : QStringLiteral("Update checks are not configured."));
    s.severity = text("severity", kInfo);
    s.last_checked_at = text("last_checked_at", {});
    const auto available = data.find("update_available");
    s.update_available = available != data.end() && truth_value(*available);
    _snapshot = std::move(s);
}

// The keys must stay the same as those _load_state reads; a key renamed on one side only would
// silently load as its fallback. May throw, which is why the checks save through
// _persist_state_or_log.
void UpdateManager::_persist_state() {
    const auto str = [](const QString& v) { return JsonValue(v.toStdString()); };
    JsonValue data = JsonValue::object();
    data["latest_version"] = str(_snapshot.latest_version);
    data["release_date"] = str(_snapshot.release_date);
    data["download_url"] = str(_snapshot.download_url);
    data["notes_url"] = str(_snapshot.notes_url);
    data["message"] = str(_snapshot.message);
    data["severity"] = str(_snapshot.severity);
    data["last_checked_at"] = str(_snapshot.last_checked_at);
    data["update_available"] = _snapshot.update_available;
    _write_json(_state_path, data);
}

void UpdateManager::_persist_state_or_log() {
    // The outcome of a check is shown even when it cannot be remembered.
    try {
        _persist_state();
    } catch (const std::exception& e) {
        log().error("Could not save the update state to %s: %s", _state_path, e.what());
    }
}

// Emits only on a real change, so setting the same value twice does not make listeners refresh
// twice.
void UpdateManager::_set_busy(bool busy) {
    if (busy == _busy) {
        return;
    }
    _busy = busy;
    Q_EMIT stateChanged();
}

// ------------------------------------------------------------------ check

void UpdateManager::manualCheck() {
    log_config::run_guarded([this] { _check(true, QStringLiteral("manual")); });
}

void UpdateManager::startupCheck() {
    log_config::run_guarded([this] { _check(false, QStringLiteral("startup")); });
}

QNetworkRequest UpdateManager::_base_request() const {
    // Case-sensitive on the raw text: QUrl would lower-case the scheme.
    if (!_manifest_url.startsWith(QLatin1String("https://"))) {
        throw std::runtime_error("Update manifest URL must use HTTPS.");
    }
    QNetworkRequest request{QUrl(_manifest_url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return request;
}

// Starts a check and returns before there is a result. With notify_user false the outcome shows
// only through stateChanged and the snapshot; operationFinished is left out.
void UpdateManager::_check(bool notify_user, const QString& reason) {
    if (!_updates_configured()) {
        Q_EMIT stateChanged();
        if (notify_user) {
            Q_EMIT operationFinished(
                kUpdates, QStringLiteral("Update checks are not configured yet."), kWarning);
        }
        return;
    }
    QNetworkRequest request;
    try {
        request = _base_request();
    } catch (const std::runtime_error& e) {
        // A refused address changes the snapshot in memory only; the state file is not written on
        // this path.
        _snapshot.message = QString::fromUtf8(e.what());
        _snapshot.severity = kWarning;
        Q_EMIT stateChanged();
        if (notify_user) {
            Q_EMIT operationFinished(kCheckFailed, _snapshot.message, kWarning);
        }
        return;
    }
    log().debug("Starting %s update check", reason);
    _set_busy(true);

    QNetworkReply* reply = _network->get(request);
    // Shared by the handlers below, each of which holds a copy, so it outlives this function and
    // is freed with the last connection.
    auto watch = std::make_shared<RequestWatch>();
    // A stalled or endless reply must not keep the check open for ever.
    watch->deadline = new QTimer(reply);
    watch->deadline->setSingleShot(true);
    connect(watch->deadline, &QTimer::timeout, reply, [reply, watch] {
        watch->timed_out = true;
        reply->abort();
    });
    // Started once and not restarted when data arrives, so it limits the whole request and not
    // just the pauses in it.
    watch->deadline->start(_request_timeout);
    // The body is kept in memory: stop as soon as it is announced or grows
    // beyond the limit.
    const auto check_size = [reply, watch] {
        // The announced length allows a stop before the body arrives. A reply without that header
        // is caught by bytesAvailable(), which counts the whole body so far because nothing is
        // read before the end. A body of exactly MANIFEST_MAX_BYTES passes.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if ((length.isValid() && length.toLongLong() > MANIFEST_MAX_BYTES) ||
            reply->bytesAvailable() > MANIFEST_MAX_BYTES) {
            watch->too_large = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, check_size);
    connect(reply, &QNetworkReply::readyRead, reply, check_size);
    // With this as the context object, Qt drops the connection when the manager is destroyed, so
    // the handler cannot run on a dead object.
    connect(reply, &QNetworkReply::finished, this, [this, reply, notify_user, watch] {
        log_config::run_guarded([&] { _finish(reply, notify_user, *watch); });
    });
}

// Expects the caller to have set the message and severity. Version and links stay as they were, so
// an update found earlier is still offered after a failed check.
void UpdateManager::_report_failure(bool notify_user) {
    _persist_state_or_log();
    Q_EMIT stateChanged();
    if (notify_user) {
        Q_EMIT operationFinished(kCheckFailed, _snapshot.message, kWarning);
    }
}

void UpdateManager::_finish(QNetworkReply* reply, bool notify_user, const RequestWatch& watch) {
    // Deferred, because this runs inside a signal of the reply itself. The deadline timer is the
    // reply's child and goes with it, hence the stop() in the meantime.
    reply->deleteLater();
    watch.deadline->stop();
    // Emits stateChanged while the snapshot still holds the previous result; a second signal
    // follows once the new one is in place.
    _set_busy(false);
    // An aborted reply has nothing left to read.
    const bool aborted = watch.timed_out || watch.too_large;
    const QByteArray body = aborted ? QByteArray() : reply->readAll();

    QString failure;
    // The own reasons come before reply->error(), since abort() also sets an error, and its text
    // would only say that the operation was cancelled.
    if (watch.timed_out) {
        // The count is in milliseconds: 1500 is shown as 1.5 s.
        failure = QStringLiteral("The update server did not answer within %1 s.")
                      .arg(double(_request_timeout.count()) / 1000.0);
    } else if (watch.too_large || body.size() > MANIFEST_MAX_BYTES) {
        // The size is written out in the text, so it has to be changed together with
        // MANIFEST_MAX_BYTES.
        failure = QStringLiteral("The update manifest is larger than 1 MiB.");
    } else if (reply->error() != QNetworkReply::NoError) {
        failure = without_password(reply->errorString(), _manifest_url);
    }
    if (!failure.isEmpty()) {
        _snapshot.last_checked_at = _utc_now();
        _snapshot.message = QStringLiteral("Update check failed: ") + failure;
        _snapshot.severity = kWarning;
        log().warning("Update check network error: %s", failure);
        _report_failure(notify_user);
        return;
    }

    const std::optional<JsonValue> manifest = _decode_manifest(body);
    if (!manifest) {
        _snapshot.message = QStringLiteral("Update manifest returned invalid JSON.");
        _snapshot.severity = kWarning;
        _report_failure(notify_user);
        return;
    }
    _finalize_manifest(*manifest);
    if (notify_user) {
        Q_EMIT operationFinished(kUpdates, _snapshot.message, _snapshot.severity);
    }
}

// Overwrites every field of the snapshot, so nothing from an earlier manifest remains. A field the
// manifest lacks becomes empty, except the download link, which falls back to the configured one.
void UpdateManager::_finalize_manifest(const JsonValue& payload) {
    _snapshot.latest_version = member_text(payload, "version");
    _snapshot.release_date = member_text(payload, "release_date");
    QString download = member_text(payload, "download_url");
    if (download.isEmpty()) {
        download = _config.downloads_url();
    }
    // A link that is refused is stored as empty, and downloadUrl() then returns the configured
    // address instead.
    _snapshot.download_url = _validated_external_url(download);
    _snapshot.notes_url = _validated_external_url(member_text(payload, "notes_url"));
    _snapshot.last_checked_at = _utc_now();
    // The comparison is strict: an equal or older version in the manifest is no update, and
    // neither is an empty one.
    _snapshot.update_available =
        !_snapshot.latest_version.isEmpty() &&
        _parse_version(_snapshot.latest_version) > _parse_version(app_version());
    if (_snapshot.update_available) {
        _snapshot.message = QStringLiteral("Version ") + _snapshot.latest_version +
                            QStringLiteral(" is available.");
    } else {
        _snapshot.message =
            QStringLiteral("You are running the latest version available to this channel.");
    }
    _snapshot.severity = kInfo;
    _persist_state_or_log();
    Q_EMIT stateChanged();
}

// Puts a known update before the stored message, so after a failed check the text still names the
// available version and not the error.
QString UpdateManager::_status_body() const {
    if (!_updates_configured()) {
        return QStringLiteral("Update manifest URL is not configured.");
    }
    if (_snapshot.update_available) {
        return QStringLiteral("Version ") + _snapshot.latest_version +
               QStringLiteral(" is available.");
    }
    return _snapshot.message;
}

// ------------------------------------------------------------- properties

QString UpdateManager::currentVersion() const {
    return app_version();
}

// Falls back to the running version as long as no manifest has named one.
QString UpdateManager::latestVersion() const {
    return _snapshot.latest_version.isEmpty() ? app_version() : _snapshot.latest_version;
}

QString UpdateManager::lastCheckedText() const {
    return _fmt_dt(_parse_dt(_snapshot.last_checked_at));
}

QString UpdateManager::releaseDateText() const {
    return _fmt_dt(_parse_dt(_snapshot.release_date));
}

QString UpdateManager::downloadUrl() const {
    return _snapshot.download_url.isEmpty() ? _config.downloads_url() : _snapshot.download_url;
}

// ----------------------------------------------------------- trusted links

QSet<QString> UpdateManager::_allowed_hosts() const {
    QSet<QString> hosts;
    for (const QString& address : {_manifest_url, _config.downloads_url(), _config.website_url()}) {
        const QUrl url(address.trimmed());
        // An unset address gives an empty QUrl, which counts as invalid, and adds no host.
        if (!url.isValid()) {
            continue;
        }
        const QString host = url.host().toLower();
        if (!host.isEmpty()) {
            hosts.insert(host);
        }
    }
    return hosts;
}

// Returns the trimmed text when it passes and an empty string when it does not, so callers test
// only for emptiness. Hosts must match exactly: a subdomain of a listed host needs an entry of its
// own.
QString UpdateManager::_validated_external_url(const QString& raw) const {
    const QString text = raw.trimmed();
    if (text.isEmpty()) {
        return {};
    }
    const QUrl url(text);
    if (!url.isValid()) {
        return {};
    }
    // Tested on the parsed scheme, so capitals are accepted here, unlike in _base_request.
    if (url.scheme().toLower() != QLatin1String("https")) {
        return {};
    }
    const QString host = url.host().toLower();
    if (host.isEmpty() || !_allowed_hosts().contains(host)) {
        return {};
    }
    return text;
}

QString UpdateManager::_download_page_url() const {
    QString site = _config.website_url().trimmed();
    // Removes all trailing slashes, so a site ending in two of them still gets just one before
    // "download".
    while (site.endsWith(QLatin1Char('/'))) {
        site.chop(1);
    }
    return site.isEmpty() ? QString() : site + QStringLiteral("/download");
}

// Uses the configured website and not the download link of the manifest. The website's host is in
// the allowed set by itself, so a refusal means an empty, malformed or non-https address.
void UpdateManager::openDownloadPage() {
    const QString link = _validated_external_url(_download_page_url());
    if (!link.isEmpty()) {
        QDesktopServices::openUrl(QUrl(link));
        return;
    }
    Q_EMIT operationFinished(kUpdates, QStringLiteral("Download page is not available."), kWarning);
}

void UpdateManager::openReleaseNotes() {
    // Checked again on opening, because _load_state takes the notes link from the state file as it
    // stands there.
    const QString link = _validated_external_url(notesUrl());
    if (!link.isEmpty()) {
        QDesktopServices::openUrl(QUrl(link));
        return;
    }
    Q_EMIT operationFinished(
        kUpdates, QStringLiteral("Release notes URL is not trusted for this release channel."),
        kWarning);
}

} // namespace spotwarden::core
