#pragma once
// The catalogue of lighting fixture types, merged from three sources, a later
// one replacing an earlier definition of the same type id:
//   1. built-in definitions: *.json files in program root/assets/fixtures_builtin;
//   2. the user's definitions: *.json files in get_user_fixtures_dir();
//   3. the session overlay: the definitions embedded in the open show, held
//      in memory only (set_session_fixtures / clear_session_fixtures).
//
// A fixture file is a UTF-8 JSON object whose member "fixtures" lists
// definitions (JSON objects). Only a definition whose "fixture_type_id" is a
// non-empty text takes part; the id is used exactly as written. Definitions
// are passed through untouched, members in their order. This module is the
// one place that reads and writes fixture files.
//
// Directories are scanned without recursion for names ending in ".json"
// (lower case; ".json" itself and other hidden names included), in
// code-point order of the names. Nothing is cached. Files are written
// atomically (a failed write never leaves a truncated file), through a
// symbolic link to its target, keeping an existing file's permission bits,
// indented by two spaces, with no final newline.
//
// Logs on "core.fixture_catalog". Not thread-safe: the overlay is
// process-wide state; use the module from one thread at a time.
//
// Errors: a write failure (carrying the system's own error code) or a user
// fixtures directory that cannot be provided reaches the caller as
// std::filesystem::filesystem_error (from
// build_fixture_catalog, seed_builtin_fixtures,
// save_session_fixture_to_library and _load_custom_fixture_files).

#include "core/loose.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace spotwarden::core {

/// Replaces the session overlay with the definitions of `defs` (a JSON
/// array; null or anything else counts as empty) that are objects with a
/// non-empty text "fixture_type_id"; a later definition of an id replaces an
/// earlier one. Logs "Session fixture overlay set: %d type(s)" (debug).
/// Without `defs` the overlay is emptied the same way.
void set_session_fixtures(const JsonValue& defs);
void set_session_fixtures();

/// Empties the overlay. Logs "Session fixture overlay cleared." (debug).
void clear_session_fixtures();

/// The overlay's definition of exactly that id, or none.
std::optional<JsonValue> get_session_fixture(const QString& fixture_type_id);

/// Writes the overlay's definition of the id to the user fixtures
/// directory as "<id>.json" ({"fixtures": [definition]}, non-ASCII
/// characters as UTF-8), replacing a file of that name (a symbolic link's
/// target, the link kept; the file's permission bits kept), and returns its
/// path. None, and nothing written, when the overlay has no such id or the
/// id is not a plain file name (empty, ".", "..", a "/" or a NUL). Throws
/// std::filesystem::filesystem_error when the file cannot be written.
std::optional<QString> save_session_fixture_to_library(const QString& fixture_type_id);

/// program root/assets/fixtures_builtin.
QString _builtin_fixtures_dir();

/// The *.json entries directly inside `dir`, as paths, in code-point order
/// of their names (hidden names and directories so named included; names
/// that are not valid UTF-8 left out). A missing or unreadable directory
/// gives none.
QStringList _scan_fixture_dir(const QString& dir);

/// The definitions of one fixture file (a JSON array, possibly empty): its
/// "fixtures" member when that is an array. A file that cannot be read, is
/// larger than 256 MiB (a library of thousands of definitions is a few tens
/// of MiB), is not strict UTF-8 (a byte-order mark included), is not JSON or
/// whose top level is not an object logs "Failed to read fixture file %s"
/// (warning, with the error) and gives none. The time grows linearly with
/// the file. The directory loops report a file whose name is not
/// valid UTF-8 the same way, without opening it.
JsonValue _read_fixture_file(const QString& p);

/// The definitions of all built-in files, in scan order (a JSON array).
JsonValue _load_builtin_fixtures();

/// The definitions of all user files, in scan order (a JSON array). A file
/// that cannot be read or parsed, or whose top level is not an object, logs
/// "Failed to load custom fixture file %s" (warning) and is skipped.
JsonValue _load_custom_fixture_files();

/// Copies each built-in file that has definitions into the user fixtures
/// directory as "<id>.json", id = the first definition's "fixture_type_id"
/// as text, trimmed (the built-in file's own name when that is empty or not
/// a plain file name), in pure ASCII, integers beyond 64 bits with their
/// digits as written. A file that exists under that name is
/// never touched. Logs "Seeded built-in fixture %s" (info) per file written
/// and "Failed to seed built-in fixture %s" (warning) per file that could
/// not be written, then goes on.
void seed_builtin_fixtures();

/// The merged catalogue: a JSON object from id to definition, ids in the
/// order of their first occurrence (built-in, user, overlay), each holding
/// the last definition given for it.
JsonValue build_fixture_catalog();

/// "<manufacturer> — <model>" (em dash, trimmed as a whole) of the id's
/// definition in `catalog`; the id itself when the catalogue has no
/// definition, an empty one, or manufacturer and model both blank.
QString fixture_label(const JsonValue& catalog, const QString& fixture_type_id);

} // namespace spotwarden::core
