#pragma once
// Loose conversions of dynamically typed values (JSON values from the wire,
// files and QML), shared by every module that reads such values.

#include <QString>
#include <QVariant>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace spotwarden::core {

using JsonValue = nlohmann::ordered_json;

/// False for false, null, zero (integer or float), the empty text and an
/// empty array or object; true for everything else (NaN included).
bool truth_value(const JsonValue& value);
/// The same for a QVariant as json_from_variant converts it; lists and maps
/// are judged by their emptiness without being converted.
bool truth_value(const QVariant& value);

/// The text of a value: null, false, zero and the empty text give the empty
/// text; a text stays unchanged; any other value gives its text form
/// ("True", "5", "2.5", "nan", "[1, 'a']").
QString text_of(const JsonValue& value);

/// The text of a value that counts as set: the empty text for every value
/// without truth (null, false, zero, the empty text, an empty array or
/// object), else text_of. For names and owners, where "[]" or "{}" is no
/// name.
QString text_if_set(const JsonValue& value);

/// The text form of a value whatever it holds: a text unchanged, any other
/// value its printable form (as printable_form gives: None, False, 0, 2.5, [1, 'a']).
QString text_form(const JsonValue& value);

/// Conversion to a float: numbers convert; booleans give 0.0 or 1.0; a text
/// converts when, trimmed, it is a signed decimal number with optional
/// fraction and exponent, or nan/inf/infinity in any case (optionally
/// signed). Anything else gives no value.
std::optional<double> to_float(const JsonValue& value);
std::optional<double> to_float(const QString& text);

/// Conversion to an integer: integers stay; booleans give 0 or 1; a finite
/// float is truncated toward zero; a text converts when, trimmed, it is an
/// optionally signed decimal integer. Non-finite or out-of-range floats,
/// other texts and other values give no value.
std::optional<std::int64_t> to_int(const JsonValue& value);
std::optional<std::int64_t> to_int(const QString& text);

/// Truncates a double toward zero; no value when it is not finite or does not
/// fit into 64 bits (casting such a value is undefined behaviour).
std::optional<std::int64_t> int_from_double(double value);

/// The printable representation of a value, in the usual dynamic-language
/// form: None, True, 3, 2.5, 'text', [1, 'a'], {'k': 1}; an integer beyond
/// 64 bits that a strict read kept (json_text.h) as its digits.
QString printable_form(const JsonValue& value);

/// The shortest text of a float that reads back to the same value, always
/// with a fraction or an exponent: 1.0, 0.25, 1e-05, 1e+16, -0.0; the
/// non-finite floats as nan, inf and -inf (the wire codec writes its own
/// words for those).
std::string float_text(double value);

/// Converts a QVariant (as QML and Qt's JSON give) into a JSON value: null,
/// bool, integers, doubles, texts, lists and maps; anything else becomes its
/// text form (QVariant::toString) or null when it has none.
JsonValue json_from_variant(const QVariant& value);

/// Converts a JSON value into a QVariant (objects to QVariantMap, arrays to
/// QVariantList, integers to qlonglong, floats to double).
QVariant variant_from_json(const JsonValue& value);

/// Values from outside written into a log line are cut to this many characters.
inline constexpr qsizetype LOG_TEXT_CHARS = 200;

/// `text` when it has at most `max_chars` characters; otherwise its first
/// `max_chars` characters followed by "... (N characters)", N being the whole
/// length: a value from the network may go into a log line only this way.
QString log_text(const QString& text, qsizetype max_chars = LOG_TEXT_CHARS);
/// The same for UTF-8 text, counted in bytes ("... (N bytes)"); the cut never
/// splits a character.
std::string log_text(const std::string& text, std::size_t max_bytes = LOG_TEXT_CHARS);

} // namespace spotwarden::core
