/*
 * Merges environment, file and built-in values into one settings object. Each address goes through
 * pick(), which prefers the environment to the file; the website and downloads results then pass
 * through embedded(), where a built-in address overrides them. The update-check switch skips both
 * helpers and keeps its raw form until _bool_value() reads it.
 */
#include "core/release_config.h"

#include <nlohmann/json.hpp>

#include "core/app_paths.h"
#include "core/logger.h"

#ifndef SW_BUILTIN_WEBSITE_URL
#define SW_BUILTIN_WEBSITE_URL ""
#endif
#ifndef SW_BUILTIN_DOWNLOADS_URL
#define SW_BUILTIN_DOWNLOADS_URL ""
#endif

namespace spotwarden::core {

namespace {

logging::Logger& log() {
    static logging::Logger& l = logging::get_logger("core.release_config");
    return l;
}

/// The environment variable's value when it is set (also when empty).
std::optional<QString> env_value(const char* name) {
    if (!qEnvironmentVariableIsSet(name)) {
        return std::nullopt;
    }
    return qEnvironmentVariable(name);
}

// A variable holding only blanks still hides the file key and gives an empty result.
QString pick(const JsonValue& file, const char* env_name, const char* key) {
    if (const auto env = env_value(env_name)) {
        return env->trimmed();
    }
    const auto it = file.find(key);
    // A value that truth_value() rejects counts as an absent key, so the field stays empty.
    if (it == file.end() || !truth_value(*it)) {
        return {};
    }
    if (it->is_string()) {
        return QString::fromStdString(it->get<std::string>()).trimmed();
    }
    return text_of(*it).trimmed();
}

// With built-in A and picked B, B is reported and A returned; an empty pick or one equal to A is
// overridden silently. The picked value may also come from the environment.
QString embedded(const QString& builtin, const QString& picked, const char* key) {
    if (builtin.isEmpty()) {
        return picked;
    }
    if (!picked.isEmpty() && picked != builtin) {
        log().warning("Ignoring on-disk %s; using embedded build value.", key);
    }
    return builtin;
}

} // namespace

ReleaseConfig::ReleaseConfig(QString website_url, QString downloads_url,
                             QString update_manifest_url, QString support_url,
                             bool automatic_update_checks)
    : _website_url(std::move(website_url)), _downloads_url(std::move(downloads_url)),
      _update_manifest_url(std::move(update_manifest_url)), _support_url(std::move(support_url)),
      _automatic_update_checks(automatic_update_checks) {}

QString embedded_website_url() {
    // QStringLiteral takes a string literal, so a build that defines the macro must include the
    // quotes in its value.
    return QStringLiteral(SW_BUILTIN_WEBSITE_URL);
}

QString embedded_downloads_url() {
    return QStringLiteral(SW_BUILTIN_DOWNLOADS_URL);
}

bool _bool_value(const std::optional<JsonValue>& value, bool default_value) {
    if (!value || value->is_null()) {
        return default_value;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number()) {
        // Only an integer zero reads as false ("0.0" is not in the list).
        return !(value->is_number_integer() && *value == 0);
    }
    if (!value->is_string()) {
        return true; // arrays and objects
    }
    // " OFF " becomes "off" and gives false; "0.0" or "disabled" matches no listed word and gives
    // true.
    const QString text = QString::fromStdString(value->get<std::string>()).trimmed().toLower();
    return !(text.isEmpty() || text == QLatin1String("0") || text == QLatin1String("false") ||
             text == QLatin1String("no") || text == QLatin1String("off"));
}

ReleaseConfig load_release_config_with(const QString& embedded_website,
                                       const QString& embedded_downloads) {
    const JsonValue file = app_paths::load_optional_json(app_paths::get_release_config_path());

    const QString downloads =
        embedded(embedded_downloads, pick(file, "SPOTWARDEN_DOWNLOADS_URL", "downloads_url"),
                 "downloads_url");
    const QString website = embedded(
        embedded_website, pick(file, "SPOTWARDEN_WEBSITE_URL", "website_url"), "website_url");
    const QString manifest = pick(file, "SPOTWARDEN_UPDATE_MANIFEST_URL", "update_manifest_url");
    const QString support = pick(file, "SPOTWARDEN_SUPPORT_URL", "support_url");

    // Stays without a value when neither source has the switch, which then falls back to true, as
    // does a JSON null in the file.
    std::optional<JsonValue> raw_checks;
    if (const auto env = env_value("SPOTWARDEN_AUTOMATIC_UPDATE_CHECKS")) {
        // Wrapped as a JSON string, so "0" is judged by the text rules; a variable that is set but
        // empty gives false, not the default.
        raw_checks = JsonValue(env->toStdString());
    } else if (const auto it = file.find("automatic_update_checks"); it != file.end()) {
        raw_checks = *it;
    }
    return ReleaseConfig(website, downloads, manifest, support, _bool_value(raw_checks, true));
}

ReleaseConfig load_release_config() {
    return load_release_config_with(embedded_website_url(), embedded_downloads_url());
}

} // namespace spotwarden::core
