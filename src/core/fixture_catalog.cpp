#include "core/fixture_catalog.h"

#include "core/app_paths.h"
#include "core/atomic_file.h"
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/logger.h"
#include "core/platform.h"
#include "core/program_root.h"
#include "core/user_files.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace spotwarden::core {

namespace {

const QString kJsonEnding = QStringLiteral(".json");

/// The largest fixture file read. A user library of thousands of
/// definitions is a few tens of MiB; a larger file is refused unread, like
/// any other unreadable file.
constexpr qint64 MAX_FIXTURE_FILE_BYTES = qint64(256) * 1024 * 1024;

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

/// The top-level object of a strict UTF-8 JSON file of at most
/// MAX_FIXTURE_FILE_BYTES; throws std::runtime_error describing what failed.
/// With `keep_big_integers`, integers beyond 64 bits keep their digits (see
/// parse_strict_json).
JsonValue read_json_object(const QString& path, bool keep_big_integers = false) {
    // Only plain files (also through a link): a pipe would block the read
    // forever and a device could feed it without end.
    QByteArray bytes;
    try {
        bytes = read_plain_file(path, MAX_FIXTURE_FILE_BYTES);
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() == std::errc::file_too_large) {
            throw std::runtime_error("File is larger than " +
                                     std::to_string(MAX_FIXTURE_FILE_BYTES / (1024 * 1024)) +
                                     " MiB");
        }
        throw;
    }
    std::string error;
    auto doc = parse_strict_json(bytes, STRICT_JSON_MAX_DEPTH, &error, keep_big_integers);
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
    write_file_atomically(target, json_text(doc, options), "fixture file");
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

/// Definitions by id, in the order in which each id first came, each the
/// last one given: a merge in linear time (an ordered JSON object looks its
/// keys up one by one).
class DefinitionsById {
public:
    void add(const std::string& id, const JsonValue& def) {
        const auto [it, added] = _position.try_emplace(id, _entries.size());
        if (added) {
            _entries.emplace_back(id, def);
        } else {
            _entries[it->second].second = def;
        }
    }
    /// Every definition of `defs` that takes part in the catalogue.
    void add_all(const JsonValue& defs) {
        for (const auto& d : defs) {
            if (const std::string* id = catalogue_id(d)) {
                add(*id, d);
            }
        }
    }
    std::size_t size() const { return _entries.size(); }
    JsonValue take_object() {
        JsonValue out = JsonValue::object();
        auto& members = out.get_ref<JsonValue::object_t&>();
        members.reserve(_entries.size());
        for (auto& [id, def] : _entries) {
            // The ids are distinct: append without the object's own search.
            members.emplace_back(id, std::move(def));
        }
        _entries.clear();
        _position.clear();
        return out;
    }

private:
    std::vector<std::pair<std::string, JsonValue>> _entries;
    std::unordered_map<std::string, std::size_t> _position;
};

} // namespace

void set_session_fixtures() {
    set_session_fixtures(JsonValue());
}

void set_session_fixtures(const JsonValue& defs) {
    DefinitionsById overlay;
    if (defs.is_array()) {
        overlay.add_all(defs);
    }
    session_fixtures() = overlay.take_object();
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

namespace {

/// One "*.json" entry of a fixtures directory. A name that is not valid
/// UTF-8 has no exact text form: its path is shown with replacement
/// characters and the entry is reported, never opened.
struct ScanEntry {
    QString path;
    bool name_is_utf8 = true;
};

std::vector<ScanEntry> scan_entries(const QString& dir) {
    std::vector<std::string> names;
    try {
        for (std::string& name : entry_names(open_directory(dir, false))) {
            // ".json" itself is such a name.
            if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
                names.push_back(std::move(name));
            }
        }
    } catch (const std::filesystem::filesystem_error&) {
        return {}; // missing or unreadable: no entries
    }
    // UTF-8 byte order is code-point order (QDir's own order is UTF-16's).
    std::sort(names.begin(), names.end());
    std::vector<ScanEntry> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text =
            decoder(QByteArrayView(name.data(), static_cast<qsizetype>(name.size())));
        out.push_back({platform::join_path(dir, text), !decoder.hasError()});
    }
    return out;
}

const char* const UNDECODABLE_NAME = "The file name is not valid UTF-8";

/// The definitions of every file in `dir`, in scan order; a file that
/// cannot be read is logged with `failure` and the path, and skipped.
JsonValue load_fixture_dir(const QString& dir, const char* failure) {
    JsonValue out = JsonValue::array();
    for (const ScanEntry& entry : scan_entries(dir)) {
        try {
            if (!entry.name_is_utf8) {
                throw std::runtime_error(UNDECODABLE_NAME);
            }
            append_all(out, fixtures_member(read_json_object(entry.path)));
        } catch (const std::exception& e) {
            log().log_with_trace(logging::Level::Warning, e.what(), failure, entry.path);
        }
    }
    return out;
}

} // namespace

QStringList _scan_fixture_dir(const QString& dir) {
    QStringList paths;
    for (const ScanEntry& entry : scan_entries(dir)) {
        if (entry.name_is_utf8) {
            paths << entry.path;
        }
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
    return load_fixture_dir(_builtin_fixtures_dir(), "Failed to read fixture file %s");
}

JsonValue _load_custom_fixture_files() {
    return load_fixture_dir(app_paths::get_user_fixtures_dir(),
                            "Failed to load custom fixture file %s");
}

void seed_builtin_fixtures() {
    const QString user_dir = app_paths::get_user_fixtures_dir();
    for (const ScanEntry& entry : scan_entries(_builtin_fixtures_dir())) {
        const QString& p = entry.path;
        JsonValue defs = JsonValue::array();
        try {
            if (!entry.name_is_utf8) {
                throw std::runtime_error(UNDECODABLE_NAME);
            }
            // A copy keeps the digits of integers beyond 64 bits.
            defs = fixtures_member(read_json_object(p, true));
        } catch (const std::exception& e) {
            log().log_with_trace(logging::Level::Warning, e.what(),
                                 "Failed to read fixture file %s", p);
        }
        if (defs.empty()) {
            continue;
        }
        QString id;
        const JsonValue& first = defs.front();
        if (first.is_object()) {
            const auto it = first.find("fixture_type_id");
            // An integer beyond 64 bits gives its digits as written.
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
    DefinitionsById catalog;
    catalog.add_all(_load_builtin_fixtures());
    catalog.add_all(_load_custom_fixture_files());
    const JsonValue& overlay = session_fixtures();
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        catalog.add(it.key(), it.value());
    }
    return catalog.take_object();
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
