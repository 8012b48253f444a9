#include "core/json_read.h"

#include "core/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

namespace spotwarden::core {

namespace {
struct TooDeep {};

/// Whether every byte belongs to a well-formed UTF-8 sequence, checked in
/// place (a decoded copy would double the memory of a large file).
bool is_valid_utf8(QByteArrayView bytes) {
    const std::string_view text(bytes.data(), static_cast<std::size_t>(bytes.size()));
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t len = utf8_sequence_at(text, pos, code_point);
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

/// Whether `token` is a well-formed JSON integer (no fraction, no exponent)
/// that fits neither 64-bit signed nor unsigned: the library reads such a
/// literal as a float, and fails on one beyond the float range.
bool is_big_integer(std::string_view token) {
    const bool negative = !token.empty() && token.front() == '-';
    const std::string_view digits = token.substr(negative ? 1 : 0);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) {
        return false;
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const char* end = token.data() + token.size();
    if (negative) {
        std::int64_t value = 0;
        return std::from_chars(token.data(), end, value).ec == std::errc::result_out_of_range;
    }
    std::uint64_t value = 0;
    return std::from_chars(token.data(), end, value).ec == std::errc::result_out_of_range;
}

/// Whether the library's reader, which reads an integer beyond 64 bits as a
/// float, finds `token` (a big integer) beyond the float range and refuses it.
bool overflows_float(std::string_view token) {
    const std::string text(token);
    return !std::isfinite(std::strtod(text.c_str(), nullptr));
}

/// An integer literal that the library's reader would refuse, kept aside.
struct MaskedInteger {
    std::size_t ordinal; ///< how many number literals stand before it
    std::size_t start;   ///< its offset in the text
    std::string digits;  ///< as written
};

/// The integer literals beyond the float range, outside strings, in the order
/// they appear. When there are any, `masked` becomes a copy of the bytes in
/// which each of them is replaced by a float literal of the same length that
/// reads as zero ("0.000", "-0.00"): one token that ends where the integer
/// ended, so that every position in an error message holds. Every smaller big
/// integer is left in place, where the library reads it (and quotes it in an
/// error) as written.
std::vector<MaskedInteger> mask_big_integers(std::string_view text, std::string& masked) {
    std::vector<MaskedInteger> found;
    std::size_t numbers = 0;
    bool in_string = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (in_string) {
            if (c == '\\') {
                pos += 2;
                continue;
            }
            in_string = c != '"';
            ++pos;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++pos;
            continue;
        }
        const auto in_number = [](char ch) {
            return (ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || ch == 'e' ||
                   ch == 'E';
        };
        if (!in_number(c)) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && in_number(text[end])) {
            ++end;
        }
        const std::string_view token = text.substr(pos, end - pos);
        if (is_big_integer(token) && overflows_float(token)) {
            if (found.empty()) {
                masked.assign(text);
            }
            found.push_back({numbers, pos, std::string(token)});
            // Beyond the float range an integer has over 300 digits: room
            // for the sign, a zero and the point.
            std::string stand_in = token.front() == '-' ? "-0." : "0.";
            stand_in.append(token.size() - stand_in.size(), '0');
            masked.replace(pos, token.size(), stand_in);
        }
        // Where the library reads the bytes to their end, each number
        // literal is one such stretch, and a stretch that begins so is one.
        if (c == '-' || (c >= '0' && c <= '9')) {
            ++numbers;
        }
        pos = end;
    }
    return found;
}

/// The library's form of input bytes quoted in an error: control characters
/// as <U+XXXX>, every other byte as it is.
std::string quoted_form(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) <= 0x1F) {
            char escape[9];
            std::snprintf(escape, sizeof escape, "<U+%.4X>", static_cast<unsigned char>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

/// The library quotes the input it read last, from the start of the last
/// literal up to the error, after "last read: '". When that stretch starts
/// with a masked integer, the quote shows the stand-in: put the integer as
/// written in its place. `at` is the error's offset, as the library counts
/// it.
std::string quote_as_written(std::string message, std::size_t at, std::string_view text,
                             std::string_view masked, const std::vector<MaskedInteger>& integers) {
    const std::size_t end = std::min(at, text.size());
    // The last integer read before the error: a stretch quoted never holds
    // another literal that it begins with.
    const auto after = std::partition_point(
        integers.begin(), integers.end(), [end](const MaskedInteger& m) { return m.start < end; });
    if (after == integers.begin()) {
        return message;
    }
    const std::size_t start = std::prev(after)->start;
    static constexpr std::string_view opening = "; last read: '";
    const std::size_t quote = message.find(opening);
    if (quote == std::string::npos) {
        return message;
    }
    const std::size_t from = quote + opening.size();
    const std::string shown = quoted_form(masked.substr(start, end - start));
    if (message.compare(from, shown.size(), shown) != 0 ||
        message.compare(from + shown.size(), 1, "'") != 0) {
        return message; // the quote starts after the integer
    }
    message.replace(from, shown.size(), quoted_form(text.substr(start, end - start)));
    return message;
}

/// Builds the value as the library's own reader does, with the nesting
/// bounded and, on request, an integer literal too large for 64 bits kept as
/// its digits (a binary value of BIG_INTEGER_SUBTYPE). The library's reader
/// with a callback cannot serve for the bound: after each object it searches
/// the enclosing array from its start, so a list of n objects takes n² steps.
class BoundedReader {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<JsonValue>;

    /// `masked`: with `keep_big_integers`, the integer literals that stand
    /// masked in the text read, in order (see mask_big_integers).
    BoundedReader(JsonValue& result, int max_depth, bool keep_big_integers,
                  const std::vector<MaskedInteger>& masked)
        : _dom(result, true), _max_depth(max_depth), _keep_big_integers(keep_big_integers),
          _masked(masked) {}

    bool null() { return check() && _dom.null(); }
    bool boolean(bool v) { return check() && _dom.boolean(v); }
    bool number_integer(JsonValue::number_integer_t v) {
        ++_numbers;
        return check() && _dom.number_integer(v);
    }
    bool number_unsigned(JsonValue::number_unsigned_t v) {
        ++_numbers;
        return check() && _dom.number_unsigned(v);
    }
    bool number_float(JsonValue::number_float_t v, const JsonValue::string_t& raw) {
        const std::size_t ordinal = _numbers++;
        check();
        if (!_keep_big_integers) {
            return _dom.number_float(v, raw);
        }
        if (_next_masked < _masked.size() && _masked[_next_masked].ordinal == ordinal) {
            return big_integer(_masked[_next_masked++].digits);
        }
        // An integer that got here is beyond 64 bits, read as written.
        if (raw.find_first_of(".eE") == JsonValue::string_t::npos) {
            return big_integer(raw);
        }
        return _dom.number_float(v, raw);
    }
    bool string(JsonValue::string_t& v) { return check() && _dom.string(v); }
    bool binary(JsonValue::binary_t& v) { return check() && _dom.binary(v); }
    bool start_object(std::size_t n) {
        ++_open;
        check();
        return _dom.start_object(n);
    }
    bool key(JsonValue::string_t& k) { return check() && _dom.key(k); }
    bool end_object() {
        --_open;
        return _dom.end_object();
    }
    bool start_array(std::size_t n) {
        ++_open;
        check();
        return _dom.start_array(n);
    }
    bool end_array() {
        --_open;
        return _dom.end_array();
    }
    /// Passes the library's own exception on as its own type (a parse error
    /// carries the offset of the error).
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        return _dom.parse_error(at, token, e);
    }

private:
    bool big_integer(const std::string& text) {
        JsonValue::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()),
                                   BIG_INTEGER_SUBTYPE);
        return _dom.binary(digits);
    }
    /// At most `max_depth` containers open at once, and nothing inside more.
    bool check() const {
        if (_open > _max_depth) {
            throw TooDeep{};
        }
        return true;
    }
    Dom _dom;
    int _max_depth;
    bool _keep_big_integers;
    const std::vector<MaskedInteger>& _masked;
    std::size_t _next_masked = 0;
    std::size_t _numbers = 0; ///< number literals read so far
    int _open = 0;
};
} // namespace

std::optional<JsonValue> parse_strict_json(QByteArrayView bytes, int max_depth, std::string* error,
                                           bool keep_big_integers) {
    const auto fail = [error](std::string what) -> std::optional<JsonValue> {
        if (error) {
            *error = std::move(what);
        }
        return std::nullopt;
    };
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        return fail("UTF-8 byte-order mark at the start");
    }
    if (!is_valid_utf8(bytes)) {
        return fail("Not valid UTF-8");
    }
    // The library's reader takes a NUL byte outside a string for the end of
    // the input and would let anything after it through.
    const void* nul = bytes.isEmpty()
                          ? nullptr
                          : std::memchr(bytes.data(), 0, static_cast<std::size_t>(bytes.size()));
    if (nul) {
        return fail("NUL byte at offset " +
                    std::to_string(static_cast<const char*>(nul) - bytes.data()));
    }
    const std::string_view text(bytes.data(), static_cast<std::size_t>(bytes.size()));
    std::string masked;
    std::vector<MaskedInteger> integers;
    try {
        JsonValue result;
        if (keep_big_integers) {
            integers = mask_big_integers(text, masked);
        }
        BoundedReader reader(result, max_depth, keep_big_integers, integers);
        if (masked.empty()) {
            JsonValue::sax_parse(bytes.begin(), bytes.end(), &reader);
        } else {
            JsonValue::sax_parse(masked.begin(), masked.end(), &reader);
        }
        return result;
    } catch (const JsonValue::parse_error& e) {
        if (masked.empty()) {
            return fail(e.what());
        }
        return fail(quote_as_written(e.what(), e.byte, text, masked, integers));
    } catch (const JsonValue::exception& e) {
        return fail(e.what());
    } catch (const TooDeep&) {
        return fail("Nesting deeper than " + std::to_string(max_depth) + " levels");
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    }
}

} // namespace spotwarden::core
