#pragma once
// The one strict reader of JSON bytes from a file or a reply: UTF-8 only (a
// byte-order mark or an invalid sequence makes the bytes malformed, never
// replaced), nesting bounded.

#include "core/json_text.h"
#include "core/loose.h"

#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <string>

namespace spotwarden::core {

/// Deepest nesting a strict read accepts by default.
inline constexpr int STRICT_JSON_MAX_DEPTH = 256;

/// The value of `bytes`, or no value when they start with a UTF-8 byte-order
/// mark, are not valid UTF-8, are not one JSON value (anything after it but
/// white space, a NUL byte included, makes them malformed), or hold more than
/// `max_depth` arrays and objects open at once. Any top-level value counts.
/// Never throws. When `error` is given, a failure leaves there what was wrong
/// with the bytes.
///
/// An integer too large for 64 bits is read as the nearest float (beyond the
/// float range the bytes are malformed), unless `keep_big_integers` is set:
/// it is then kept, whatever its length, as a binary value of subtype
/// BIG_INTEGER_SUBTYPE holding its digits as written, which json_text writes
/// back unchanged (for copying a file without losing digits). An error reads
/// the same in both modes wherever the plain mode can read the integers.
///
/// An error is valid UTF-8 and, running out of memory aside, names first the
/// place of the fault as "line L, column C", in the bytes as written: lines
/// counted by line feeds (a carriage return is a byte of its line), columns
/// in bytes, both from 1. The fault named is the first in the bytes,
/// whatever its kind: a missing separator, not the bytes that are not UTF-8
/// after it. The place is
///   - for a token that cannot stand where it is (a value where a separator
///     belongs, a second value), well formed or not, a number beyond the
///     float range, or an array or object one level too deep: its first byte;
///   - for a token that is malformed where a token of its kind may stand: the
///     byte that makes it so (a raw line feed in a string, the byte after
///     "123." that is no digit);
///   - for bytes that end too soon: their end (one past the last byte);
///   - for a byte-order mark, a NUL byte, or bytes that are not UTF-8: the
///     first such byte.
/// Where an error quotes the input, it quotes the bytes as written, always
/// whole characters (a quote that ends at a character's first byte goes on
/// to its last); control characters appear as <U+XXXX> and a byte that is
/// not part of a well-formed UTF-8 sequence as <0xXX>. A quote shows at most
/// 512 bytes, those nearest the fault (the end of a malformed token, the
/// start of a number), and "\u2026" where it was cut, so that an error stays
/// a line of a few hundred bytes whatever the input.
///
/// Time and memory grow in proportion to the bytes, for a refusal too: an
/// object of many members, or megabytes of white space before a fault, cost
/// about what an array of as many strings, or good bytes, do.
std::optional<JsonValue> parse_strict_json(QByteArrayView bytes,
                                           int max_depth = STRICT_JSON_MAX_DEPTH,
                                           std::string* error = nullptr,
                                           bool keep_big_integers = false);

/// How many times strict reads on this thread have compared a key with
/// another key of the same object, to find one that comes again (its later
/// value replaces the earlier one, in the earlier one's place): a measure of
/// their work, which grows in proportion to the members read.
std::uint64_t strict_json_key_comparisons();

} // namespace spotwarden::core
