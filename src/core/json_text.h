#pragma once
// The one JSON writer of the program: 7-bit ASCII output (every character
// outside U+0020..U+007E as a lower-case \uXXXX escape, surrogate pairs above
// U+FFFF, the short escapes for quote, backslash, \b \f \n \r \t), integers in
// decimal, floats in their shortest form with a fraction or exponent, and the
// non-finite floats as NaN, Infinity and -Infinity. Used compact for the wire
// and indented with sorted keys for files. With `ensure_ascii` off, characters
// from U+007F up are written as they are (UTF-8) and only the control
// characters below U+0020 are escaped.

#include "core/loose.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spotwarden::core {

struct JsonTextOptions {
    /// Spaces per level; negative: compact ("," and ":" with no white space).
    /// Indented output separates with "," and ": " and writes empty arrays and
    /// objects as [] and {}.
    int indent = -1;
    /// Object members in code-point order of their keys instead of their own.
    bool sort_keys = false;
    /// Every character outside U+0020..U+007E as a \u escape (7-bit output);
    /// when false, U+007F and above stay as UTF-8.
    bool ensure_ascii = true;
};

/// The subtype of a binary value that stands for an integer too large for
/// 64 bits: its bytes are the integer's decimal digits (with a leading minus
/// for a negative one), as parse_strict_json keeps them on request.
inline constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0xB1;

/// The digits of `value` when it is such a binary value holding an integer,
/// else no value.
std::optional<std::string_view> big_integer_digits(const JsonValue& value);

/// The JSON text of `value`. Bytes of a text that are not valid UTF-8 are left
/// out. A binary value of BIG_INTEGER_SUBTYPE is written as its digits.
/// Throws std::invalid_argument for values JSON cannot express (other binary
/// values, discarded).
std::string json_text(const JsonValue& value, const JsonTextOptions& options = {});

} // namespace spotwarden::core
