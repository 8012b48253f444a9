/*
 * Turns the loose text and JSON around an update check into values that can be compared, shown and
 * stored. Version text becomes a list of digit strings ordered by value, so a version number has
 * no size limit. Stored times take two steps: a strict reader yields wall-clock fields with an
 * optional offset, and a formatter converts to local time only when that offset is present.
 * Manifest bodies are parsed under a nesting limit, and the same limit guards the later conversion
 * of single members to text. Unreadable times and bodies come back as no value, while a failed
 * file write throws.
 */
#include "update/update_manager_rules.h"

#include "core/atomic_file.h"
#include "core/json_read.h"
#include "core/user_files.h"
#include "core/utc_time.h"
#include "core/version_digits.h"

#include "core/json_text.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace spotwarden::core::update_manager {

// ---------------------------------------------------------------- versions

std::strong_ordering operator<=>(const ChunkNumber& a, const ChunkNumber& b) {
    // Digit strings cannot be compared as plain text, where "10" sorts before "9". The helper's
    // result is reduced to its sign, which gives the vector comparison of VersionKey its order per
    // element.
    return core::compare_version_digits(a.digits, b.digits) <=> 0;
}

VersionKey _parse_version(const QString& value) {
    VersionKey key;
    // "1..2" splits into three chunks with an empty one in the middle, and an empty text still
    // gives one chunk, so a key is never empty.
    const QStringList chunks = value.trimmed().split(QLatin1Char('.'), Qt::KeepEmptyParts);
    key.reserve(static_cast<std::size_t>(chunks.size()));
    for (const QString& chunk : chunks) {
        key.push_back(ChunkNumber{core::version_piece_digits(chunk)});
    }
    return key;
}

// ------------------------------------------------------------------- times

namespace {

// Reads a text from left to right. It keeps only a reference, so the text must outlive the cursor.
// A failed digits() or take() leaves the position where it was.
class Cursor {
public:
    explicit Cursor(const QString& text) : _s(text) {}

    bool at_end() const { return _i == _s.size(); }

    /// Exactly `n` ASCII digits.
    bool digits(int n, int& out) {
        if (_i + n > _s.size()) {
            return false;
        }
        int v = 0;
        for (int k = 0; k < n; ++k) {
            const char16_t c = _s[_i + k].unicode();
            if (c < u'0' || c > u'9') {
                return false;
            }
            v = v * 10 + (c - u'0');
        }
        // Position and output change only after all `n` characters have passed.
        _i += n;
        out = v;
        return true;
    }

    /// The number of ASCII digits from here on.
    int digit_run() const {
        int n = 0;
        while (_i + n < _s.size() && _s[_i + n] >= u'0' && _s[_i + n] <= u'9') {
            ++n;
        }
        return n;
    }

    bool take(char16_t c) {
        if (_i < _s.size() && _s[_i] == c) {
            ++_i;
            return true;
        }
        return false;
    }

    /// Skips one character of any kind (a surrogate pair counts as one).
    void skip_one() {
        // Must not be called at the end of the text, because the current character is read without
        // a bounds check.
        if (_s[_i].isHighSurrogate() && _i + 1 < _s.size() && _s[_i + 1].isLowSurrogate()) {
            ++_i;
        }
        ++_i;
    }

private:
    const QString& _s;
    qsizetype _i = 0;
};

/// ".fff" (milliseconds, when allowed) or ".ffffff" (microseconds).
bool parse_fraction(Cursor& c, bool allow_millis, int& us) {
    // Measuring the whole run first rejects other lengths outright: ".250" gives 250000
    // microseconds, while ".2500" fails instead of being read as three digits and a rest.
    const int n = c.digit_run();
    int v = 0;
    if (n == 6 && c.digits(6, v)) {
        us = v;
        return true;
    }
    if (allow_millis && n == 3 && c.digits(3, v)) {
        us = v * 1000;
        return true;
    }
    return false;
}

} // namespace

std::optional<StoredTime> _parse_dt(const QString& value) {
    if (value.isEmpty()) {
        return std::nullopt;
    }
    QString text = value;
    text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));

    // The cursor refers to `text`, so the replaced copy has to be a named local.
    Cursor c(text);
    StoredTime t;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!c.digits(4, year) || !c.take(u'-') || !c.digits(2, month) || !c.take(u'-') ||
        !c.digits(2, day)) {
        return std::nullopt;
    }
    if (year < 1 || !QDate::isValid(year, month, day)) {
        return std::nullopt;
    }
    t.date = QDate(year, month, day);
    // A date alone is complete and means midnight without an offset.
    if (c.at_end()) {
        return t;
    }

    c.skip_one(); // the separator between date and time, any character
    if (!c.digits(2, t.hour)) {
        return std::nullopt;
    }
    // Each part is only looked for after the one before it. In "10.5" the dot is never consumed,
    // so the end check below rejects the text.
    if (c.take(u':')) {
        if (!c.digits(2, t.minute)) {
            return std::nullopt;
        }
        if (c.take(u':')) {
            if (!c.digits(2, t.second)) {
                return std::nullopt;
            }
            if (c.take(u'.') && !parse_fraction(c, true, t.microsecond)) {
                return std::nullopt;
            }
        }
    }
    // Two digits can hold 00 to 99, so the ranges are checked here; 24:00 and a leap second of 60
    // are refused.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }

    // Zero means that no offset was written and leaves offset_us empty. This differs from
    // "+00:00", which stores 0 and makes the time absolute.
    int sign = 0;
    if (c.take(u'+')) {
        sign = 1;
    } else if (c.take(u'-')) {
        sign = -1;
    }
    if (sign != 0) {
        int oh = 0;
        int om = 0;
        int os = 0;
        int ous = 0;
        if (!c.digits(2, oh) || !c.take(u':') || !c.digits(2, om)) {
            return std::nullopt;
        }
        if (c.take(u':')) {
            if (!c.digits(2, os)) {
                return std::nullopt;
            }
            if (c.take(u'.') && !parse_fraction(c, false, ous)) {
                return std::nullopt;
            }
        }
        if (oh > 23 || om > 59 || os > 59) {
            return std::nullopt;
        }
        // "-05:30" gives -(330 * 60) * 1000000 = -19800000000, which needs 64 bits.
        t.offset_us = sign * (((std::int64_t(oh) * 60 + om) * 60 + os) * 1000000 + ous);
    }
    if (!c.at_end()) {
        return std::nullopt;
    }
    return t;
}

QString _fmt_dt(const std::optional<StoredTime>& value) {
    const QString never = QStringLiteral("Never");
    if (!value) {
        return never;
    }
    QDate date = value->date;
    QTime time(value->hour, value->minute, value->second);
    if (value->offset_us) {
        // The fields are read as if they were UTC, and the offset is then subtracted: 12:00 at
        // +02:00 becomes 10:00 UTC.
        const QDateTime wall_as_utc(date, time, Qt::UTC);
        // Times before 1970 are negative. The floor below turns -1 microsecond into -1 ms, where
        // plain division would give 0.
        const std::int64_t us = std::int64_t(wall_as_utc.toMSecsSinceEpoch()) * 1000 +
                                value->microsecond - *value->offset_us;
        // Floor to milliseconds; the minute shown is unaffected.
        const std::int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime();
        date = local.date();
        time = local.time();
    }
    // Applying the offset and the local zone can push a time at the edge of the range out of it,
    // such as the first hours of year 1.
    if (!date.isValid() || date.year() < 1 || date.year() > 9999) {
        return never;
    }
    return QString::asprintf("%04d-%02d-%02d %02d:%02d", date.year(), date.month(), date.day(),
                             time.hour(), time.minute());
}

QString _utc_now() {
    return core::utc_iso_text(std::chrono::system_clock::now());
}

// -------------------------------------------------------------------- JSON

std::string _json_text(const JsonValue& data) {
    return json_text(data, JsonTextOptions{.indent = 2, .sort_keys = true});
}

void _write_json(const QString& path, const JsonValue& data) {
    // The directory must exist before the file can be written into it; absolutePath also covers a
    // relative path.
    make_user_dirs(QFileInfo(path).absolutePath());
    write_file_atomically(path, _json_text(data), "update state file");
}

// ---------------------------------------------------------------- manifest

std::optional<JsonValue> _decode_manifest(const QByteArray& body) {
    // Handled before parsing, because an empty text is not valid JSON.
    if (body.isEmpty()) {
        return JsonValue::object();
    }
    // A whole number keeps its digits, however many.
    std::optional<JsonValue> value =
        core::parse_strict_json(body, MANIFEST_MAX_DEPTH, nullptr, true);
    if (!value) {
        return std::nullopt;
    }
    // A body such as [1, 2] is valid JSON, so it counts as a manifest without members and not as a
    // failure.
    if (!value->is_object()) {
        return JsonValue::object();
    }
    return value;
}

namespace {

/// True when arrays and objects nest deeper than `limit` (counted without
/// recursion, so any depth is safe to ask about).
bool nests_deeper_than(const JsonValue& value, int limit) {
    std::vector<std::pair<const JsonValue*, int>> todo{{&value, 0}};
    while (!todo.empty()) {
        // The pair is copied, since pop_back destroys the element it came from.
        const auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) {
            continue;
        }
        // `depth` counts the containers around `v`. With a limit of 1, [1] passes, while the inner
        // array of [[]] has depth 1 and gives 2 > 1.
        if (depth + 1 > limit) {
            return true;
        }
        for (const auto& child : *v) {
            todo.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

} // namespace

QString _counted_text(const JsonValue& value) {
    if (!truth_value(value)) {
        return {};
    }
    // The text form of a nested value is built recursively: a value read from
    // a file of any depth must not exhaust the stack.
    if (value.is_structured() && nests_deeper_than(value, MANIFEST_MAX_DEPTH)) {
        return value.is_array() ? QStringLiteral("[...]") : QStringLiteral("{...}");
    }
    return text_of(value);
}

} // namespace spotwarden::core::update_manager
