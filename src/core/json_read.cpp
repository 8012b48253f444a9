#include "core/json_read.h"

#include "core/utf8.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>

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

/// The integer literals beyond 64 bits, outside strings, in the order they
/// appear. When there are any, `masked` becomes a copy of the bytes in which
/// each of them is replaced by a literal of the same kind that the library
/// reads as a finite float, padded with blanks to the same length, so that
/// none of them overflows and every position in an error message still
/// holds. The reader then puts the kept digits back in order.
std::deque<std::string> mask_big_integers(std::string_view text, std::string& masked) {
    std::deque<std::string> found;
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
        if (is_big_integer(token)) {
            if (found.empty()) {
                masked.assign(text);
            }
            found.emplace_back(token);
            // Twenty digits overflow 64 bits (nineteen after a minus sign)
            // but not a double; a big integer is never shorter.
            const std::string_view stand_in =
                token.front() == '-' ? "-9999999999999999999" : "99999999999999999999";
            masked.replace(pos, token.size(),
                           std::string(stand_in).append(token.size() - stand_in.size(), ' '));
        }
        pos = end;
    }
    return found;
}

/// Builds the value as the library's own reader does, with the nesting
/// bounded and, on request, an integer literal too large for 64 bits kept as
/// its digits (a binary value of BIG_INTEGER_SUBTYPE). The library's reader
/// with a callback cannot serve for the bound: after each object it searches
/// the enclosing array from its start, so a list of n objects takes n² steps.
class BoundedReader {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<JsonValue>;

    /// `big_integers`: with `keep_big_integers`, the digits of the masked
    /// big integer literals, in order (see mask_big_integers).
    BoundedReader(JsonValue& result, int max_depth, bool keep_big_integers,
                  std::deque<std::string> big_integers)
        : _dom(result, true), _max_depth(max_depth), _keep_big_integers(keep_big_integers),
          _big_integers(std::move(big_integers)) {}

    bool null() { return check() && _dom.null(); }
    bool boolean(bool v) { return check() && _dom.boolean(v); }
    bool number_integer(JsonValue::number_integer_t v) { return check() && _dom.number_integer(v); }
    bool number_unsigned(JsonValue::number_unsigned_t v) {
        return check() && _dom.number_unsigned(v);
    }
    bool number_float(JsonValue::number_float_t v, const JsonValue::string_t& raw) {
        check();
        if (_keep_big_integers && raw.find_first_of(".eE") == JsonValue::string_t::npos) {
            const std::string text = _big_integers.empty() ? raw : std::move(_big_integers.front());
            if (!_big_integers.empty()) {
                _big_integers.pop_front();
            }
            JsonValue::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()),
                                       BIG_INTEGER_SUBTYPE);
            return _dom.binary(digits);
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
    bool parse_error(std::size_t at, const std::string& token,
                     const nlohmann::detail::exception& e) {
        return _dom.parse_error(at, token, e);
    }

private:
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
    std::deque<std::string> _big_integers;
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
    try {
        JsonValue result;
        std::string masked;
        std::deque<std::string> big_integers;
        if (keep_big_integers) {
            big_integers = mask_big_integers(
                std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())), masked);
        }
        BoundedReader reader(result, max_depth, keep_big_integers, std::move(big_integers));
        if (masked.empty()) {
            JsonValue::sax_parse(bytes.begin(), bytes.end(), &reader);
        } else {
            JsonValue::sax_parse(masked.begin(), masked.end(), &reader);
        }
        return result;
    } catch (const JsonValue::exception& e) {
        return fail(e.what());
    } catch (const TooDeep&) {
        return fail("Nesting deeper than " + std::to_string(max_depth) + " levels");
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    }
}

} // namespace spotwarden::core
