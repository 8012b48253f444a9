#include "core/json_read.h"

#include "core/utf8.h"

#include <nlohmann/json.hpp>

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

/// Builds the value as the library's own reader does, with the nesting
/// bounded and, on request, an integer literal too large for 64 bits kept as
/// its digits (a binary value of BIG_INTEGER_SUBTYPE). The library's reader
/// with a callback cannot serve for the bound: after each object it searches
/// the enclosing array from its start, so a list of n objects takes n² steps.
class BoundedReader {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<JsonValue>;

    BoundedReader(JsonValue& result, int max_depth, bool keep_big_integers)
        : _dom(result, true), _max_depth(max_depth), _keep_big_integers(keep_big_integers) {}

    bool null() { return check() && _dom.null(); }
    bool boolean(bool v) { return check() && _dom.boolean(v); }
    bool number_integer(JsonValue::number_integer_t v) { return check() && _dom.number_integer(v); }
    bool number_unsigned(JsonValue::number_unsigned_t v) {
        return check() && _dom.number_unsigned(v);
    }
    bool number_float(JsonValue::number_float_t v, const JsonValue::string_t& raw) {
        check();
        if (_keep_big_integers && raw.find_first_of(".eE") == JsonValue::string_t::npos) {
            JsonValue::binary_t digits(std::vector<std::uint8_t>(raw.begin(), raw.end()),
                                       BIG_INTEGER_SUBTYPE);
            return _dom.binary(digits);
        }
        return _dom.number_float(v, raw);
    }
    bool string(JsonValue::string_t& v) { return check() && _dom.string(v); }
    bool binary(JsonValue::binary_t& v) { return check() && _dom.binary(v); }
    bool start_object(std::size_t n) {
        check();
        ++_open;
        return _dom.start_object(n);
    }
    bool key(JsonValue::string_t& k) { return check() && _dom.key(k); }
    bool end_object() {
        --_open;
        return _dom.end_object();
    }
    bool start_array(std::size_t n) {
        check();
        ++_open;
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
    /// Nothing inside more than `max_depth` open containers.
    bool check() const {
        if (_open > _max_depth) {
            throw TooDeep{};
        }
        return true;
    }
    Dom _dom;
    int _max_depth;
    bool _keep_big_integers;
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
    try {
        JsonValue result;
        BoundedReader reader(result, max_depth, keep_big_integers);
        JsonValue::sax_parse(bytes.begin(), bytes.end(), &reader);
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
