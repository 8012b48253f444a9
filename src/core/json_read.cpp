#include "core/json_read.h"

#include <QStringDecoder>

#include <nlohmann/json.hpp>

namespace spotwarden::core {

namespace {
struct TooDeep {};

/// Builds the value as the library's own reader does, but keeps an integer
/// literal too large for 64 bits as its digits (a binary value of
/// BIG_INTEGER_SUBTYPE) and bounds the nesting.
class KeepBigIntegers {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<JsonValue>;

    KeepBigIntegers(JsonValue& result, int max_depth) : _dom(result, true), _max_depth(max_depth) {}

    bool null() { return check() && _dom.null(); }
    bool boolean(bool v) { return check() && _dom.boolean(v); }
    bool number_integer(JsonValue::number_integer_t v) { return check() && _dom.number_integer(v); }
    bool number_unsigned(JsonValue::number_unsigned_t v) {
        return check() && _dom.number_unsigned(v);
    }
    bool number_float(JsonValue::number_float_t v, const JsonValue::string_t& raw) {
        check();
        if (raw.find_first_of(".eE") == JsonValue::string_t::npos) {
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
    /// The same bound as the depth check of the plain read: nothing inside
    /// more than `max_depth` open containers.
    bool check() const {
        if (_open > _max_depth) {
            throw TooDeep{};
        }
        return true;
    }
    Dom _dom;
    int _max_depth;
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
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(decoder(bytes));
    if (decoder.hasError()) {
        return fail("Not valid UTF-8");
    }
    const JsonValue::parser_callback_t limit_depth =
        [max_depth](int depth, JsonValue::parse_event_t, JsonValue&) {
            if (depth > max_depth) {
                throw TooDeep{};
            }
            return true;
        };
    try {
        if (keep_big_integers) {
            JsonValue result;
            KeepBigIntegers reader(result, max_depth);
            JsonValue::sax_parse(bytes.begin(), bytes.end(), &reader);
            return result;
        }
        return JsonValue::parse(bytes.begin(), bytes.end(), limit_depth);
    } catch (const JsonValue::exception& e) {
        return fail(e.what());
    } catch (const TooDeep&) {
        return fail("Nesting deeper than " + std::to_string(max_depth) + " levels");
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    }
}

} // namespace spotwarden::core
