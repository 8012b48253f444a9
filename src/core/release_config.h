#pragma once
// Release settings: where the product website, downloads page, update
// manifest and support page are, and whether updates are checked at start-up.
// Assembled from built-in values, the optional per-user file
// "release_config.json" and SPOTWARDEN_* environment variables.

#include "core/loose.h"

#include <QString>

#include <optional>

namespace spotwarden::core {

/// Immutable release settings; copied and compared field by field.
class ReleaseConfig {
public:
    ReleaseConfig() = default;
    ReleaseConfig(QString website_url, QString downloads_url, QString update_manifest_url,
                  QString support_url, bool automatic_update_checks = true);

    const QString& website_url() const { return _website_url; }
    const QString& downloads_url() const { return _downloads_url; }
    const QString& update_manifest_url() const { return _update_manifest_url; }
    const QString& support_url() const { return _support_url; }
    bool automatic_update_checks() const { return _automatic_update_checks; }
    /// True exactly when update_manifest_url is not empty.
    bool updates_configured() const { return !_update_manifest_url.isEmpty(); }

    bool operator==(const ReleaseConfig&) const = default;

private:
    QString _website_url;
    QString _downloads_url;
    QString _update_manifest_url;
    QString _support_url;
    bool _automatic_update_checks = true;
};

/// The website and downloads addresses built into this program (set at build
/// time; empty in a development build).
QString embedded_website_url();
QString embedded_downloads_url();

/// Reads the file and the environment anew. Per text field: a set
/// environment variable wins (trimmed, even when empty), else the file key.
/// A non-empty built-in value wins over both, with the warning
/// "Ignoring on-disk <key>; using embedded build value." when the picked
/// value differs. A bad or missing file counts as empty; only a failure of
/// get_release_config_path() is thrown.
ReleaseConfig load_release_config();

/// load_release_config() with the given built-in values instead of the
/// program's own.
ReleaseConfig load_release_config_with(const QString& embedded_website,
                                       const QString& embedded_downloads);

/// A loosely typed setting as a boolean: no value or JSON null gives
/// `default_value`, a boolean itself; anything else is false exactly when its
/// trimmed, lower-cased text form is "", "0", "false", "no" or "off".
bool _bool_value(const std::optional<JsonValue>& value, bool default_value);

} // namespace spotwarden::core
