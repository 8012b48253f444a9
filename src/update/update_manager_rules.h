#pragma once
// The value rules behind the update manager: the version order, stored times
// and their display form, the state file's JSON layout and the reading of an
// update manifest. Free functions without state; the manager (update_manager.h)
// is their only user.

#include "core/loose.h"

#include <QByteArray>
#include <QDate>
#include <QString>

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace spotwarden::core::update_manager {

/// One chunk number of a version, kept as its decimal digits without leading
/// zeros (zero is "0"), so that any length compares by value.
struct ChunkNumber {
    QString digits;
    friend bool operator==(const ChunkNumber&, const ChunkNumber&) = default;
    friend std::strong_ordering operator<=>(const ChunkNumber& a, const ChunkNumber& b);
};

/// The sequence of chunk numbers of a version. Sequences compare element by
/// element; a sequence is greater than its own prefix (1.2 < 1.2.0).
using VersionKey = std::vector<ChunkNumber>;

/// The version rule: trim, split at every "." (empty chunks count), keep the
/// decimal digits of each chunk (ASCII or any other script, by their decimal
/// value) and read them as one number; a chunk without decimal digits counts 0.
/// Digits without a decimal value (superscripts, circled digits) are dropped
/// like letters. Never padded with zeros.
VersionKey _parse_version(const QString& value);

/// A stored time as read by `_parse_dt`: a wall-clock date and time, absolute
/// when it carries an offset from UTC.
struct StoredTime {
    QDate date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<std::int64_t> offset_us; ///< offset from UTC; none: local time
    friend bool operator==(const StoredTime&, const StoredTime&) = default;
};

/// Reads a stored time: YYYY-MM-DD, optionally one separator character and a
/// time (HH, HH:MM, HH:MM:SS, HH:MM:SS.fff, HH:MM:SS.ffffff), optionally an
/// offset (+|-)HH:MM[:SS[.ffffff]] after the time; every upper-case "Z" reads
/// as "+00:00". Anything else, and the empty text, gives no value.
std::optional<StoredTime> _parse_dt(const QString& value);

/// The display form "YYYY-MM-DD HH:MM" in the machine's local time at the
/// moment of the call (a time without offset keeps its wall-clock value);
/// "Never" for no value or a time outside the years 1..9999.
QString _fmt_dt(const std::optional<StoredTime>& value);

/// The current time in the program's UTC text form (core/utc_time).
QString _utc_now();

/// The state file's text form of a JSON value: two-space indentation, keys in
/// ascending code-point order, ASCII only (lower-case \u escapes, surrogate
/// pairs above U+FFFF), "/" unescaped, no final line break.
std::string _json_text(const JsonValue& data);

/// Writes `_json_text(data)` to `path`, creating its directory first; the
/// file is replaced as a whole (core/atomic_file). Throws std::runtime_error
/// (a std::filesystem::filesystem_error) when the directory or the file
/// cannot be written; the earlier file then stays as it was.
void _write_json(const QString& path, const JsonValue& data);

/// Reads a manifest body: it must be valid UTF-8 holding one JSON value (an
/// empty body reads as "{}"); a value that is not an object gives an empty
/// object. No value when the body is not UTF-8 or not JSON (nesting deeper
/// than MANIFEST_MAX_DEPTH counts as not JSON). Integers beyond 64 bits keep
/// their digits (see parse_strict_json).
std::optional<JsonValue> _decode_manifest(const QByteArray& body);
inline constexpr int MANIFEST_MAX_DEPTH = 256;

/// The text of a member that counts: null, false, 0, "", [] and {} give the
/// empty text; a text stays unchanged; other values give their text form
/// ("[...]" or "{...}" for arrays and objects nested deeper than
/// MANIFEST_MAX_DEPTH).
QString _counted_text(const JsonValue& value);

} // namespace spotwarden::core::update_manager
