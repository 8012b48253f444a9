#include "core/fixture_catalog.h"

#include "core/app_paths.h"
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/logger.h"
#include "core/platform.h"
#include "core/program_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace spotwarden::core {

namespace {

const QString kJsonEnding = QStringLiteral(".json");

logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("core.fixture_catalog");
    return logger;
}

JsonValue& session_fixtures() {
    static JsonValue overlay = JsonValue::object();
    return overlay;
}

/// The id of a definition that takes part in the catalogue and the overlay:
/// a non-empty text "fixture_type_id" of an object.
const std::string* catalogue_id(const JsonValue& def) {
    if (!def.is_object()) {
        return nullptr;
    }
    const auto it = def.find("fixture_type_id");
    if (it == def.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return nullptr;
    }
    return &it->get_ref<const std::string&>();
}

/// A name that names a file directly inside a directory: not empty, not "."
/// or "..", no path separator and no NUL.
bool is_plain_file_name(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

/// The top-level object of a strict UTF-8 JSON file; throws std::runtime_error
/// describing what failed.
JsonValue read_json_object(const QString& path) {
    // Only regular files (also through a link): a pipe would block the read
    // forever and a device could feed it without end.
    const QFileInfo info(path);
    if (info.isDir()) {
        throw std::runtime_error("Is a directory");
    }
    if (info.exists() && !info.isFile()) {
        throw std::runtime_error("Not a regular file");
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    std::string error;
    auto doc = parse_strict_json(bytes, STRICT_JSON_MAX_DEPTH, &error);
    if (!doc) {
        throw std::runtime_error(error);
    }
    if (!doc->is_object()) {
        throw std::runtime_error(std::string("The top level is ") + doc->type_name() +
                                 ", not an object");
    }
    return std::move(*doc);
}

/// The "fixtures" member of a file's object: missing counts as an empty
/// array; anything but an array gives none.
JsonValue fixtures_member(const JsonValue& doc) {
    const auto it = doc.find("fixtures");
    if (it == doc.end() || !it->is_array()) {
        return JsonValue::array();
    }
    return *it;
}

/// Writes {"fixtures": defs} to `target`, atomically; throws
/// std::filesystem::filesystem_error when that fails.
void write_fixture_file(const QString& target, const JsonValue& defs, bool ensure_ascii) {
    JsonValue doc = JsonValue::object();
    doc["fixtures"] = defs;
    JsonTextOptions options;
    options.indent = 2;
    options.ensure_ascii = ensure_ascii;
    const std::string text = json_text(doc, options);

    QSaveFile file(target);
    const auto fail = [&](const QString& what) {
        throw std::filesystem::filesystem_error(
            (what + QStringLiteral(": ") + file.errorString()).toStdString(),
            std::filesystem::path(platform::native_path(target)),
            std::make_error_code(std::errc::io_error));
    };
    if (!file.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("Cannot open the fixture file for writing"));
    }
    if (file.write(text.data(), static_cast<qint64>(text.size())) !=
        static_cast<qint64>(text.size())) {
        file.cancelWriting();
        fail(QStringLiteral("Cannot write the fixture file"));
    }
    if (!file.commit()) {
        fail(QStringLiteral("Cannot save the fixture file"));
    }
}

/// The text of a label member: a text as it is; missing or null the empty
/// text; any other value its text form.
QString member_text(const JsonValue& def, const char* key) {
    const auto it = def.find(key);
    if (it == def.end() || it->is_null()) {
        return {};
    }
    return text_form(*it);
}

void append_all(JsonValue& list, const JsonValue& defs) {
    for (const auto& d : defs) {
        list.push_back(d);
    }
}

} // namespace

void set_session_fixtures() {
    set_session_fixtures(JsonValue());
}

void set_session_fixtures(const JsonValue& defs) {
    JsonValue overlay = JsonValue::object();
    if (defs.is_array()) {
        for (const auto& d : defs) {
            if (const std::string* id = catalogue_id(d)) {
                overlay[*id] = d;
            }
        }
    }
    session_fixtures() = std::move(overlay);
    log().debug("Session fixture overlay set: %d type(s)", session_fixtures().size());
}

void clear_session_fixtures() {
    session_fixtures() = JsonValue::object();
    log().debug("Session fixture overlay cleared.");
}

std::optional<JsonValue> get_session_fixture(const QString& fixture_type_id) {
    const JsonValue& overlay = session_fixtures();
    const auto it = overlay.find(fixture_type_id.toStdString());
    if (it == overlay.end()) {
        return std::nullopt;
    }
    return *it;
}

std::optional<QString> save_session_fixture_to_library(const QString& fixture_type_id) {
    const auto def = get_session_fixture(fixture_type_id);
    if (!def) {
        return std::nullopt;
    }
    if (!is_plain_file_name(fixture_type_id)) {
        return std::nullopt;
    }
    const QString target =
        platform::join_path(app_paths::get_user_fixtures_dir(), fixture_type_id + kJsonEnding);
    write_fixture_file(target, JsonValue::array({*def}), false);
    log().info("Imported session fixture '%s' to library: %s", fixture_type_id, target);
    return target;
}

QString _builtin_fixtures_dir() {
    return platform::join_path(platform::join_path(program_root(), QStringLiteral("assets")),
                               QStringLiteral("fixtures_builtin"));
}

QStringList _scan_fixture_dir(const QString& dir) {
    const QDir d(dir);
    if (!d.exists()) {
        return {};
    }
    QStringList names = d.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    names.erase(std::remove_if(
                    names.begin(), names.end(),
                    [](const QString& n) { return !n.endsWith(kJsonEnding, Qt::CaseSensitive); }),
                names.end());
    // UTF-8 byte order is code-point order (QDir's own order is UTF-16's).
    std::vector<std::pair<QByteArray, QString>> keyed;
    keyed.reserve(static_cast<std::size_t>(names.size()));
    for (const QString& n : names) {
        keyed.emplace_back(n.toUtf8(), n);
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList paths;
    for (const auto& [key, name] : keyed) {
        paths << platform::join_path(dir, name);
    }
    return paths;
}

JsonValue _read_fixture_file(const QString& p) {
    try {
        return fixtures_member(read_json_object(p));
    } catch (const std::exception& e) {
        log().log_with_trace(logging::Level::Warning, e.what(), "Failed to read fixture file %s",
                             p);
        return JsonValue::array();
    }
}

JsonValue _load_builtin_fixtures() {
    JsonValue out = JsonValue::array();
    for (const QString& p : _scan_fixture_dir(_builtin_fixtures_dir())) {
        append_all(out, _read_fixture_file(p));
    }
    return out;
}

JsonValue _load_custom_fixture_files() {
    JsonValue out = JsonValue::array();
    for (const QString& p : _scan_fixture_dir(app_paths::get_user_fixtures_dir())) {
        try {
            append_all(out, fixtures_member(read_json_object(p)));
        } catch (const std::exception& e) {
            log().log_with_trace(logging::Level::Warning, e.what(),
                                 "Failed to load custom fixture file %s", p);
        }
    }
    return out;
}

void seed_builtin_fixtures() {
    const QString user_dir = app_paths::get_user_fixtures_dir();
    for (const QString& p : _scan_fixture_dir(_builtin_fixtures_dir())) {
        const JsonValue defs = _read_fixture_file(p);
        if (defs.empty()) {
            continue;
        }
        QString id;
        const JsonValue& first = defs.front();
        if (first.is_object()) {
            const auto it = first.find("fixture_type_id");
            if (it != first.end() && truth_value(*it)) {
                id = text_form(*it).trimmed();
            }
        }
        if (!is_plain_file_name(id)) {
            id = QFileInfo(p).fileName().chopped(kJsonEnding.size());
        }
        const QString target = platform::join_path(user_dir, id + kJsonEnding);
        const QFileInfo existing(target);
        if (existing.exists() || existing.isSymLink()) {
            continue; // never replace what the user may have edited
        }
        try {
            write_fixture_file(target, defs, true);
        } catch (const std::filesystem::filesystem_error& e) {
            log().log_with_trace(logging::Level::Warning, e.what(),
                                 "Failed to seed built-in fixture %s", target);
            continue;
        }
        log().info("Seeded built-in fixture %s", QFileInfo(target).fileName());
    }
}

JsonValue build_fixture_catalog() {
    JsonValue catalog = JsonValue::object();
    const auto add = [&catalog](const JsonValue& defs) {
        for (const auto& d : defs) {
            if (const std::string* id = catalogue_id(d)) {
                catalog[*id] = d;
            }
        }
    };
    add(_load_builtin_fixtures());
    add(_load_custom_fixture_files());
    const JsonValue& overlay = session_fixtures();
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        catalog[it.key()] = it.value();
    }
    return catalog;
}

QString fixture_label(const JsonValue& catalog, const QString& fixture_type_id) {
    if (!catalog.is_object()) {
        return fixture_type_id;
    }
    const auto it = catalog.find(fixture_type_id.toStdString());
    if (it == catalog.end() || !it->is_object() || it->empty()) {
        return fixture_type_id;
    }
    const QString manufacturer = member_text(*it, "manufacturer");
    const QString model = member_text(*it, "model");
    if (manufacturer.trimmed().isEmpty() && model.trimmed().isEmpty()) {
        return fixture_type_id;
    }
    return (manufacturer + QStringLiteral(" \u2014 ") + model).trimmed();
}

} // namespace spotwarden::core
