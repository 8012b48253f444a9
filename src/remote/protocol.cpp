/*
 * Builds, encodes, decodes and trims the JSON messages that the two ends of a remote session
 * exchange, and checks their app versions. Builders take loosely typed arguments wrapped in Arg,
 * convert them to fixed JSON shapes and return a message for encode_json or encode_line. Incoming
 * bytes go through decode_line or decode_json, which drop invalid UTF-8, run the Parser and accept
 * objects alone. A decoded server state can then pass through bounded_server_state, which limits
 * its size, and a decoded advert through ServerAdvert::from_dict. Outside the logger handle and a
 * few constant fallbacks, no state is kept between calls.
 */
#include "remote/protocol.h"

#include "core/clamp.h"
#include "core/json_text.h"

#include "core/logger.h"
#include "core/utf8.h"
#include "core/version_digits.h"

#include <QChar>
#include <QStringList>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace spotwarden::remote::protocol {

// ---------------------------------------------------------------- Arg

Arg::Arg() : _value(std::make_unique<JsonValue>()) {}
// Delegates to the default constructor, so an explicit null and an omitted argument hold the same
// JSON null.
Arg::Arg(std::nullptr_t) : Arg() {}
Arg::Arg(const JsonValue& value) : _value(std::make_unique<JsonValue>(value)) {}
Arg::Arg(JsonValue&& value) : _value(std::make_unique<JsonValue>(std::move(value))) {}
Arg::Arg(const QString& text) : _value(std::make_unique<JsonValue>(text.toStdString())) {}
// A null pointer becomes JSON null, because building a string from it would be undefined
// behaviour.
Arg::Arg(const char* text)
    : _value(std::make_unique<JsonValue>(text == nullptr ? JsonValue() : JsonValue(text))) {}
Arg::Arg(const std::string& text) : _value(std::make_unique<JsonValue>(text)) {}
// Copies the viewed characters into a std::string, so the Arg does not depend on the lifetime of
// the caller's buffer.
Arg::Arg(std::string_view text) : _value(std::make_unique<JsonValue>(std::string(text))) {}
Arg::Arg(const Arg& other) : _value(std::make_unique<JsonValue>(*other._value)) {}
// Leaves the other Arg with an empty pointer. It may then be destroyed or assigned to, but copying
// from it would dereference null.
Arg::Arg(Arg&& other) noexcept : _value(std::move(other._value)) {}
Arg& Arg::operator=(const Arg& other) {
    if (this != &other) {
        // Allocates a new value instead of assigning through the old pointer, so the target may
        // itself be a moved-from Arg.
        _value = std::make_unique<JsonValue>(*other._value);
    }
    return *this;
}
Arg& Arg::operator=(Arg&& other) noexcept {
    _value = std::move(other._value);
    return *this;
}
Arg::~Arg() = default;

// The kind tells which member of Number is in use, and each kind keeps its own JSON type. A bool
// stays true or false instead of turning into 1 or 0, and an unsigned value above the signed
// 64-bit maximum stays exact.
Arg::Arg(const Number& number) {
    switch (number.kind) {
    case Number::Kind::Bool:
        _value = std::make_unique<JsonValue>(number.b);
        break;
    case Number::Kind::Signed:
        _value = std::make_unique<JsonValue>(number.i);
        break;
    case Number::Kind::Unsigned:
        _value = std::make_unique<JsonValue>(number.u);
        break;
    case Number::Kind::Float:
        _value = std::make_unique<JsonValue>(number.f);
        break;
    }
}

namespace {

using core::printable_form;
using core::text_of;
using core::truth_value;

// The static reference is set on the first call, so the logger is looked up once and not during
// static initialisation.
logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("remote.protocol");
    return logger;
}

// ---------------------------------------------------------------- reader

struct ParseError {
    // The error text with its position. The type has no standard exception base, so a handler for
    // std::exception would not catch it; decode_json catches it by its own type.
    std::string message;
};

// Appends one code point as one to four bytes: the lead byte carries the length mark and the top
// bits, each following byte six more bits. U+20AC takes the three-byte branch and gives E2 82 AC.
// The caller must not pass a surrogate, since this function does not check for one.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/// Recursive-descent reader of one JSON value over valid UTF-8 text.
class Parser {
public:
    // Keeps a view and no copy, so the text must outlive the parser.
    explicit Parser(std::string_view text) : _s(text) {}

    // Whitespace may surround the value, but anything else after it is an error, so "{} x" is
    // refused as a whole instead of giving the leading object.
    JsonValue parse_document() {
        skip_ws();
        JsonValue v = parse_value(0);
        skip_ws();
        if (_pos != _s.size()) {
            fail("Extra data");
        }
        return v;
    }

private:
    // The position is a byte offset into the text being parsed, not a count of characters. Being
    // noreturn, it lets the value-returning methods end in a call to it.
    [[noreturn]] void fail(const char* what) const {
        throw ParseError{std::string(what) + " at char " + std::to_string(_pos)};
    }

    void skip_ws() {
        while (_pos < _s.size() &&
               (_s[_pos] == ' ' || _s[_pos] == '\t' || _s[_pos] == '\n' || _s[_pos] == '\r')) {
            ++_pos;
        }
    }

    // Compares just the length of the word and does not look at what follows. For "nullx" it takes
    // null, and the leftover x then fails in the caller, as extra data or as a missing delimiter.
    // The position moves only on a match.
    bool take_word(std::string_view word) {
        if (_s.substr(_pos, word.size()) == word) {
            _pos += word.size();
            return true;
        }
        return false;
    }

    // Picks the reader from the first character, which must not be whitespace; callers skip that
    // first. The depth passed in is that of the enclosing container, 0 at the top, so a scalar
    // adds no level. A word that fails to match breaks out of the switch to the common error at
    // the end.
    JsonValue parse_value(int depth) {
        if (_pos >= _s.size()) {
            fail("Expecting value");
        }
        switch (_s[_pos]) {
        case '{':
            return parse_object(depth + 1);
        case '[':
            return parse_array(depth + 1);
        case '"': {
            // Creates the string value first and parses straight into it, which saves copying the
            // finished text.
            JsonValue v(JsonValue::value_t::string);
            parse_string(v.get_ref<std::string&>());
            return v;
        }
        case 'n':
            if (take_word("null")) {
                return JsonValue(nullptr);
            }
            break;
        case 't':
            if (take_word("true")) {
                return JsonValue(true);
            }
            break;
        case 'f':
            if (take_word("false")) {
                return JsonValue(false);
            }
            break;
        // NaN, Infinity and -Infinity are not part of standard JSON but are accepted here as
        // doubles, so code that uses the numbers must expect non-finite values.
        case 'N':
            if (take_word("NaN")) {
                return JsonValue(std::numeric_limits<double>::quiet_NaN());
            }
            break;
        case 'I':
            if (take_word("Infinity")) {
                return JsonValue(std::numeric_limits<double>::infinity());
            }
            break;
        case '-':
            // Must be tried before the number reader, which requires a digit after the minus sign
            // and would refuse the word.
            if (take_word("-Infinity")) {
                return JsonValue(-std::numeric_limits<double>::infinity());
            }
            return parse_number();
        default:
            if (is_digit(_s[_pos])) {
                return parse_number();
            }
        }
        fail("Expecting value");
    }

    // Bounds the recursion and with it the stack used by nested input. The outermost container has
    // depth 1, so exactly MAX_NESTING_DEPTH levels are accepted and the next one fails before any
    // of its content is read.
    void enter(int depth) {
        if (depth > MAX_NESTING_DEPTH) {
            fail("Maximum nesting depth exceeded");
        }
    }

    JsonValue parse_object(int depth) {
        enter(depth);
        ++_pos; // '{'
        JsonValue obj = JsonValue::object();
        auto& members = obj.get_ref<JsonValue::object_t&>();
        // A repeated key keeps the place of its first occurrence and takes the
        // last value. The side index keeps large objects linear.
        std::unordered_map<std::string, std::size_t> index;
        skip_ws();
        if (_pos < _s.size() && _s[_pos] == '}') {
            ++_pos;
            return obj;
        }
        // Each pass reads one member and must end at a comma or the closing brace. After a comma
        // the next pass insists on a quote, so a trailing comma as in {"a":1,} is an error.
        while (true) {
            skip_ws();
            if (_pos >= _s.size() || _s[_pos] != '"') {
                fail("Expecting property name enclosed in double quotes");
            }
            std::string key;
            parse_string(key);
            skip_ws();
            if (_pos >= _s.size() || _s[_pos] != ':') {
                fail("Expecting ':' delimiter");
            }
            ++_pos;
            skip_ws();
            JsonValue value = parse_value(depth);
            const auto found = index.find(key);
            if (found != index.end()) {
                (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second =
                    std::move(value);
            } else {
                // The index has to be filled before the member is added: size() is still the new
                // member's position here, and the next line moves the key away.
                index.emplace(key, members.size());
                members.emplace_back(std::move(key), std::move(value));
            }
            skip_ws();
            if (_pos < _s.size() && _s[_pos] == ',') {
                ++_pos;
                continue;
            }
            if (_pos < _s.size() && _s[_pos] == '}') {
                ++_pos;
                return obj;
            }
            fail("Expecting ',' delimiter");
        }
    }

    JsonValue parse_array(int depth) {
        enter(depth);
        ++_pos; // '['
        JsonValue arr = JsonValue::array();
        skip_ws();
        if (_pos < _s.size() && _s[_pos] == ']') {
            ++_pos;
            return arr;
        }
        // The empty array was handled above, so each pass needs a value. In [1,] the second pass
        // meets the closing bracket and fails with "Expecting value".
        while (true) {
            skip_ws();
            arr.push_back(parse_value(depth));
            skip_ws();
            if (_pos < _s.size() && _s[_pos] == ',') {
                ++_pos;
                continue;
            }
            if (_pos < _s.size() && _s[_pos] == ']') {
                ++_pos;
                return arr;
            }
            fail("Expecting ',' delimiter");
        }
    }

    unsigned parse_hex4() {
        if (_pos + 4 > _s.size()) {
            fail("Invalid \\uXXXX escape");
        }
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = _s[_pos + i];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail("Invalid \\uXXXX escape");
            }
        }
        _pos += 4;
        return v;
    }

    // Expects the position on the opening quote and leaves it just past the closing one. The
    // decoded text is appended to out, so callers pass an empty string.
    void parse_string(std::string& out) {
        ++_pos; // opening quote
        while (true) {
            if (_pos >= _s.size()) {
                fail("Unterminated string");
            }
            const char c = _s[_pos];
            if (c == '"') {
                ++_pos;
                return;
            }
            // The cast matters where char is signed: the bytes of a non-ASCII character would be
            // negative, fall below 0x20 and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                fail("Invalid control character");
            }
            if (c != '\\') {
                out += c; // the text is valid UTF-8 already
                ++_pos;
                continue;
            }
            ++_pos;
            if (_pos >= _s.size()) {
                fail("Unterminated string");
            }
            const char e = _s[_pos++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned unit = parse_hex4();
                char32_t cp = unit;
                if (unit >= 0xD800 && unit <= 0xDBFF && _s.substr(_pos, 2) == "\\u") {
                    const std::size_t save = _pos;
                    _pos += 2;
                    const unsigned low = parse_hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        _pos = save; // the next escape stands on its own
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    cp = 0xFFFD; // a lone surrogate has no UTF-8 form
                }
                append_utf8(out, cp);
                break;
            }
            default:
                // The escape letter was already consumed, so step back to make the reported
                // position point at it.
                --_pos;
                fail("Invalid \\escape");
            }
        }
    }

    // Scans the longest valid number first and converts it afterwards. Integers become signed
    // 64-bit if they fit, else unsigned, else double: 9223372036854775808 is one too large for
    // signed and is kept as unsigned, while 18446744073709551616 becomes a double.
    JsonValue parse_number() {
        const std::size_t start = _pos;
        if (_s[_pos] == '-') {
            ++_pos;
        }
        if (_pos >= _s.size() || !is_digit(_s[_pos])) {
            _pos = start;
            fail("Expecting value");
        }
        // A leading zero ends the integer part. In "012" the number is 0 and the remaining 12
        // makes the caller fail, as JSON does not allow leading zeros.
        if (_s[_pos] == '0') {
            ++_pos;
        } else {
            while (_pos < _s.size() && is_digit(_s[_pos])) {
                ++_pos;
            }
        }
        bool is_float = false;
        // The point is taken only with a digit behind it. In "1." the number ends before the
        // point, which the caller then rejects as unexpected text.
        if (_pos + 1 < _s.size() && _s[_pos] == '.' && is_digit(_s[_pos + 1])) {
            is_float = true;
            _pos += 1;
            while (_pos < _s.size() && is_digit(_s[_pos])) {
                ++_pos;
            }
        }
        if (_pos < _s.size() && (_s[_pos] == 'e' || _s[_pos] == 'E')) {
            // Looks ahead with a separate position and commits it once a digit is found, so an
            // incomplete exponent such as "1e+" is left unread and rejected by the caller.
            std::size_t p = _pos + 1;
            if (p < _s.size() && (_s[p] == '+' || _s[p] == '-')) {
                ++p;
            }
            if (p < _s.size() && is_digit(_s[p])) {
                is_float = true;
                while (p < _s.size() && is_digit(_s[p])) {
                    ++p;
                }
                _pos = p;
            }
        }
        const std::string_view text = _s.substr(start, _pos - start);
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (!is_float) {
            std::int64_t i = 0;
            if (std::from_chars(first, last, i).ec == std::errc()) {
                return JsonValue(i);
            }
            std::uint64_t u = 0;
            // The sign is checked first because the unsigned conversion cannot take a minus.
            // Negative integers below the signed range go straight on to the double.
            if (text[0] != '-' && std::from_chars(first, last, u).ec == std::errc()) {
                return JsonValue(u);
            }
            // Beyond 64 bits: kept as the nearest float.
        }
        double d = 0.0;
        const auto res = std::from_chars(first, last, d);
        // from_chars reports overflow and underflow with the same code and leaves d unchanged, so
        // the text itself has to decide between infinity and zero.
        if (res.ec == std::errc::result_out_of_range) {
            d = out_of_range_value(text);
        }
        return JsonValue(d);
    }

    /// The value of a number that overflows or underflows a double: infinity
    /// or zero with its sign, judged by the decimal exponent of its first
    /// significant digit.
    static double out_of_range_value(std::string_view text) {
        const bool negative = text[0] == '-';
        long long lead = 0; // exponent of the first significant digit
        bool seen_digit = false;
        long long int_digits = 0;
        std::size_t i = negative ? 1 : 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // Leading zeros do not count, so 00 adds nothing while 120 counts three digits and
            // puts the first one at exponent 2.
            if (seen_digit || text[i] != '0') {
                seen_digit = true;
                ++int_digits;
            }
        }
        if (seen_digit) {
            lead = int_digits - 1;
        } else if (i < text.size() && text[i] == '.') {
            long long zeros = 0;
            for (++i; i < text.size() && text[i] == '0'; ++i) {
                ++zeros;
            }
            lead = -(zeros + 1);
        }
        // The remaining fraction digits cannot change the position of the first significant one,
        // so skip to the exponent, if there is one.
        while (i < text.size() && text[i] != 'e' && text[i] != 'E') {
            ++i;
        }
        long long exponent = 0;
        if (i < text.size()) {
            ++i;
            bool exp_negative = false;
            if (text[i] == '+' || text[i] == '-') {
                exp_negative = text[i] == '-';
                ++i;
            }
            for (; i < text.size(); ++i) {
                // Stops adding digits once the exponent reaches a thousand million. The value
                // stays below ten thousand million and cannot overflow, however many digits the
                // input has.
                if (exponent < 1'000'000'000LL) {
                    exponent = exponent * 10 + (text[i] - '0');
                }
            }
            if (exp_negative) {
                exponent = -exponent;
            }
        }
        const double magnitude =
            lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }

    // The text being read, not owned by the parser.
    std::string_view _s;
    // Byte offset of the next unread character. It does not go past the size of the text, which
    // the substr calls rely on, since they throw beyond the end.
    std::size_t _pos = 0;
};

// Includes vertical tab and form feed, which the parser's own whitespace skipping does not accept.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// ---------------------------------------------------------------- conversions

/// The text of a value in the server state: texts unchanged, every other value
/// (null and false included) in its printable form.
QString state_text(const JsonValue& v) {
    if (v.is_string()) {
        return QString::fromStdString(v.get_ref<const std::string&>());
    }
    return printable_form(v);
}

JsonValue text_json(const QString& s) {
    return JsonValue(s.toStdString());
}

// Turns a failed conversion into std::invalid_argument. Tracker entries are converted inside a
// handler that catches it and skips the entry; for zones and the move message it reaches the
// caller of the builder.
double float_or_throw(const JsonValue& v) {
    if (const auto d = core::to_float(v)) {
        return *d;
    }
    throw std::invalid_argument("could not convert " + printable_form(v).toStdString() +
                                " to float");
}

std::int64_t int_or_throw(const JsonValue& v) {
    if (const auto i = core::to_int(v)) {
        return *i;
    }
    throw std::invalid_argument("could not convert " + printable_form(v).toStdString() + " to int");
}

// Returns a reference into the object or to the fallback itself, so both must outlive the result;
// callers use a static fallback for this. A key that is present with a null value yields that
// null, not the fallback.
const JsonValue& member_or(const JsonValue& obj, const char* key, const JsonValue& fallback) {
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : *it;
}

// ---------------------------------------------------------------- versions

std::pair<QString, QString> major_minor_digits(const JsonValue& version) {
    const QString text = text_of(version).trimmed();
    const QStringList pieces = text.split(QLatin1Char('.'));
    return {core::version_piece_digits(pieces.value(0)),
            core::version_piece_digits(pieces.value(1))};
}

// Digits too large for 64 bits give the maximum instead of the 0 that toLongLong returns on
// failure, so a huge version does not look like the lowest one.
std::int64_t saturated(const QString& digits) {
    bool ok = false;
    const qlonglong v = digits.toLongLong(&ok);
    return ok ? v : std::numeric_limits<std::int64_t>::max();
}

// ---------------------------------------------------------------- server state

JsonValue object_argument(const JsonValue& v, const char* what) {
    if (!truth_value(v)) {
        return JsonValue::object();
    }
    if (!v.is_object()) {
        throw std::invalid_argument(std::string(what) + " must be an object");
    }
    return v;
}

// Rebuilds a zone with a fixed set of keys, so unknown ones are dropped and missing ones filled
// in. A JSON null result means the zone has a blank id and is to be left out; wrong types throw
// std::invalid_argument.
JsonValue clean_zone(const JsonValue& zone) {
    if (!zone.is_object()) {
        throw std::invalid_argument("zone must be an object, not " +
                                    printable_form(zone).toStdString());
    }
    static const JsonValue empty_text("");
    const QString id = state_text(member_or(zone, "id", empty_text)).trimmed();
    if (id.isEmpty()) {
        return JsonValue(); // skipped before anything else is looked at
    }
    // Fetches a nested object, with a missing or false-like one read as empty so that the defaults
    // below apply to each of its fields.
    const auto source = [&](const char* key) {
        const auto it = zone.find(key);
        if (it == zone.end() || !truth_value(*it)) {
            return JsonValue::object();
        }
        if (!it->is_object()) {
            throw std::invalid_argument(std::string("zone ") + key + " must be an object");
        }
        return *it;
    };
    const JsonValue rect = source("canvas_rect");
    const JsonValue crop = source("crop");
    // The fallback covers a missing key only. A key that is present has to convert, or the zone
    // fails.
    const auto number = [](const JsonValue& obj, const char* key, double fallback) {
        const auto it = obj.find(key);
        return it == obj.end() ? fallback : float_or_throw(*it);
    };

    JsonValue feed = JsonValue::object();
    if (const auto it = zone.find("video_feed"); it != zone.end() && truth_value(*it)) {
        if (it->is_object()) {
            feed = *it;
        } else if (it->is_array()) {
            // A list of two-element pairs is accepted as another way to write the object:
            // [["a",1],["b",2]] becomes {"a":1,"b":2}. If a key is repeated, its last value stays.
            for (const auto& pair : *it) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
                    throw std::invalid_argument("zone video_feed must be an object");
                }
                feed[pair[0].get<std::string>()] = pair[1];
            }
        } else {
            throw std::invalid_argument("zone video_feed must be an object");
        }
    }

    JsonValue out = JsonValue::object();
    out["id"] = text_json(id);
    out["name"] = text_json(state_text(member_or(zone, "name", empty_text)));
    JsonValue r = JsonValue::object();
    // Without a canvas_rect the zone gets x 0, y 0, width 1 and height 1.
    r["x"] = number(rect, "x", 0.0);
    r["y"] = number(rect, "y", 0.0);
    r["w"] = number(rect, "w", 1.0);
    r["h"] = number(rect, "h", 1.0);
    out["canvas_rect"] = std::move(r);
    const auto z = zone.find("canvas_z");
    out["canvas_z"] = z == zone.end() ? std::int64_t{0} : int_or_throw(*z);
    JsonValue c = JsonValue::object();
    c["left"] = number(crop, "left", 0.0);
    c["top"] = number(crop, "top", 0.0);
    c["right"] = number(crop, "right", 0.0);
    c["bottom"] = number(crop, "bottom", 0.0);
    out["crop"] = std::move(c);
    out["rotation_deg"] = number(zone, "rotation_deg", 0.0);
    out["video_feed"] = std::move(feed);
    return out;
}

/// Runs `convert` over the entries of a name-keyed object: names trimmed,
/// empty names skipped silently, `convert` giving no value skips the entry.
/// Names equal after trimming keep the place of the first, the last value.
template <typename Convert>
JsonValue clean_entries(const JsonValue& source, const char* what, Convert convert) {
    JsonValue out = JsonValue::object();
    // The copy must be a named variable: the iterators below point into it and would dangle if it
    // were a temporary.
    const JsonValue entries = object_argument(source, what);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const QString name = QString::fromStdString(it.key()).trimmed();
        if (name.isEmpty()) {
            continue;
        }
        // An entry without a value leaves the output untouched, so when a later duplicate name
        // fails to convert, the value of the earlier one remains.
        std::optional<JsonValue> value = convert(name, it.value());
        if (value) {
            out[name.toStdString()] = std::move(*value);
        }
    }
    return out;
}

/// The elements of a tracker array converted by `element`; no value (with a
/// debug line) when the array is too short... or one cannot be converted.
template <typename T, typename Conv>
std::optional<std::vector<T>> convert_elements(const QString& name, const JsonValue& value,
                                               std::size_t count, Conv conv,
                                               const char* log_format) {
    // A value that is no array or has too few elements is refused here without a log line; only a
    // failed conversion is logged. Elements beyond count are ignored, so a position with three
    // numbers uses the first two.
    if (!value.is_array() || value.size() < count) {
        return std::nullopt;
    }
    std::vector<T> out;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            out.push_back(conv(value[i]));
        } catch (const std::invalid_argument& e) {
            log().log_with_trace(logging::Level::Debug, e.what(), log_format, name);
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- codec

QByteArray encode_json(const JsonValue& message) {
    return QByteArray::fromStdString(core::json_text(message));
}

std::optional<JsonValue> decode_json(QByteArrayView data) {
    // The parser copies string bytes without checking them, so invalid UTF-8 has to be removed
    // before it runs. The cleaned text is a local variable because the parser only views it.
    const std::string text = core::drop_invalid_utf8(
        std::string_view(data.data(), static_cast<std::size_t>(data.size())));
    JsonValue value;
    try {
        value = Parser(text).parse_document();
    } catch (const ParseError& e) {
        log().log_limited_with_trace(logging::Level::Debug, "undecodable payload", e.message,
                                     "Failed to decode JSON payload");
        return std::nullopt;
    }
    // Valid JSON of another kind, such as a list or a number, is refused too, though without a log
    // line. Callers can rely on getting an object.
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}

// The newline marks the end of a message on a stream; decode_line strips it again.
QByteArray encode_line(const JsonValue& message) {
    QByteArray line = encode_json(message);
    line += '\n';
    return line;
}

// Trims whitespace at both ends, including a carriage return before the newline. A blank line
// leaves empty text, which the parser refuses, so the result is no value.
std::optional<JsonValue> decode_line(QByteArrayView data) {
    qsizetype begin = 0;
    qsizetype end = data.size();
    while (begin < end && is_ascii_space(data[begin])) {
        ++begin;
    }
    while (end > begin && is_ascii_space(data[end - 1])) {
        --end;
    }
    return decode_json(data.sliced(begin, end - begin));
}

// ---------------------------------------------------------------- builders

JsonValue make_hello_message(const Arg& role, const Arg& password, const Arg& operator_name) {
    JsonValue m = JsonValue::object();
    m["type"] = MessageType::HELLO;
    m["role"] = text_json(text_of(role.value()).trimmed().toLower());
    m["protocol_version"] = PROTOCOL_VERSION;
    m["app_version"] = APP_VERSION;
    // The password is sent exactly as given, since blanks may belong to it, and the key is left
    // out when it is empty. The operator name is trimmed first, so a blank one is left out as
    // well.
    const QString pw = text_of(password.value());
    if (!pw.isEmpty()) {
        m["password"] = text_json(pw);
    }
    const QString op = text_of(operator_name.value()).trimmed();
    if (!op.isEmpty()) {
        m["operator_name"] = text_json(op);
    }
    return m;
}

JsonValue make_list_trackers_message() {
    JsonValue m = JsonValue::object();
    m["type"] = MessageType::LIST_TRACKERS;
    return m;
}

JsonValue make_select_tracker_message(const Arg& tracker_name) {
    JsonValue m = JsonValue::object();
    m["type"] = MessageType::SELECT_TRACKER;
    m["tracker"] = text_json(text_of(tracker_name.value()).trimmed());
    return m;
}

// Throws std::invalid_argument if either coordinate cannot be converted. The values are sent as
// converted, without the clamping that make_server_state applies to positions.
JsonValue make_tracker_move_message(const Arg& nx, const Arg& ny) {
    const double x = float_or_throw(nx.value());
    const double y = float_or_throw(ny.value());
    JsonValue m = JsonValue::object();
    m["type"] = MessageType::TRACKER_MOVE;
    m["nx"] = x;
    m["ny"] = y;
    return m;
}

JsonValue make_tracker_rise_message(const Arg& delta) {
    const std::int64_t d = int_or_throw(delta.value());
    JsonValue m = JsonValue::object();
    m["type"] = MessageType::TRACKER_RISE;
    m["delta"] = d;
    return m;
}

// Does not throw over a bad port: text that cannot be parsed and negative numbers both become 0.
// The zone_id key is present only if the trimmed id is not empty.
JsonValue make_video_subscribe_message(const Arg& udp_port, const Arg& enabled,
                                       const Arg& zone_id) {
    std::int64_t port = 0;
    if (const auto p = core::to_int(udp_port.value())) {
        port = *p;
    } else {
        log().debug("Could not parse udp_port %r, using 0", udp_port.value());
    }
    if (port < 0) {
        port = 0;
    }
    JsonValue m = JsonValue::object();
    m["type"] = MessageType::VIDEO_SUBSCRIBE;
    m["enabled"] = truth_value(enabled.value());
    m["udp_port"] = port;
    const QString zone = text_of(zone_id.value()).trimmed();
    if (!zone.isEmpty()) {
        m["zone_id"] = text_json(zone);
    }
    return m;
}

// Tolerates bad input to different degrees. A position, colour or rise that cannot be converted
// costs that one entry, while a wrong container type or a malformed zone throws
// std::invalid_argument and no message is built. False-like arguments, null among them, count as
// empty.
JsonValue make_server_state_message(const Arg& trackers, const Arg& tracker_positions,
                                    const Arg& tracker_colors, const Arg& tracker_rises,
                                    const Arg& tracker_locks, const Arg& zones,
                                    const Arg& remote_enabled) {
    // 1. Tracker names.
    JsonValue names = JsonValue::array();
    if (truth_value(trackers.value())) {
        if (!trackers.value().is_array()) {
            throw std::invalid_argument("trackers must be an array, not " +
                                        printable_form(trackers.value()).toStdString());
        }
        for (const auto& t : trackers.value()) {
            // Elements are turned into text and trimmed, and blank names are dropped. Order and
            // repeated names are kept.
            const QString name = state_text(t).trimmed();
            if (!name.isEmpty()) {
                names.push_back(text_json(name));
            }
        }
    }

    // 2. Positions, clamped so that NaN gives 1.0 and every value is finite.
    const auto clamp_unit = [](const JsonValue& v) { return core::clamp_unit(float_or_throw(v)); };
    JsonValue positions = clean_entries(
        tracker_positions.value(), "tracker_positions",
        [&](const QString& name, const JsonValue& v) -> std::optional<JsonValue> {
            const auto xy = convert_elements<double>(
                name, v, 2, clamp_unit, "Could not parse tracker position for %r, skipping");
            if (!xy) {
                return std::nullopt;
            }
            return JsonValue::array({(*xy)[0], (*xy)[1]});
        });

    // 3. Colours, clamped to 0..255.
    const auto clamp_byte = [](const JsonValue& v) {
        const std::int64_t c = int_or_throw(v);
        const std::int64_t upper = c < 255 ? c : 255;
        return upper > 0 ? upper : std::int64_t{0};
    };
    JsonValue colors = clean_entries(
        tracker_colors.value(), "tracker_colors",
        [&](const QString& name, const JsonValue& v) -> std::optional<JsonValue> {
            const auto rgb = convert_elements<std::int64_t>(
                name, v, 3, clamp_byte, "Could not parse tracker color for %r, skipping");
            if (!rgb) {
                return std::nullopt;
            }
            return JsonValue::array({(*rgb)[0], (*rgb)[1], (*rgb)[2]});
        });

    // 4. Rises, unbounded.
    JsonValue rises = clean_entries(
        tracker_rises.value(), "tracker_rises",
        [&](const QString& name, const JsonValue& v) -> std::optional<JsonValue> {
            try {
                return JsonValue(int_or_throw(v));
            } catch (const std::invalid_argument& e) {
                log().log_with_trace(logging::Level::Debug, e.what(),
                                     "Could not parse tracker rise for %r, skipping", name);
                return std::nullopt;
            }
        });

    // 5. Zones: a malformed zone fails the whole message.
    JsonValue zone_list = JsonValue::array();
    if (truth_value(zones.value())) {
        if (!zones.value().is_array()) {
            throw std::invalid_argument("zones must be an array");
        }
        for (const auto& z : zones.value()) {
            JsonValue cleaned = clean_zone(z);
            if (!cleaned.is_null()) {
                zone_list.push_back(std::move(cleaned));
            }
        }
    }

    // 6. Locks: names and owners as given, untrimmed.
    JsonValue locks = JsonValue::object();
    const JsonValue lock_entries = object_argument(tracker_locks.value(), "tracker_locks");
    for (auto it = lock_entries.begin(); it != lock_entries.end(); ++it) {
        // An entry whose owner counts as false is left out, so a key in this object means that the
        // tracker has an owner.
        if (!it.key().empty() && truth_value(it.value())) {
            locks[it.key()] = text_json(state_text(it.value()));
        }
    }

    JsonValue m = JsonValue::object();
    m["type"] = MessageType::SERVER_STATE;
    m["trackers"] = std::move(names);
    m["tracker_positions"] = std::move(positions);
    m["tracker_colors"] = std::move(colors);
    m["tracker_rises"] = std::move(rises);
    m["tracker_locks"] = std::move(locks);
    m["zones"] = std::move(zone_list);
    m["remote_enabled"] = truth_value(remote_enabled.value());
    return m;
}

// ---------------------------------------------------------------- versions

std::pair<std::int64_t, std::int64_t> _app_major_minor(const Arg& version) {
    const auto [major, minor] = major_minor_digits(version.value());
    return {saturated(major), saturated(minor)};
}

// Compares the digit texts and not the saturated numbers of _app_major_minor, where two different
// oversized versions would both become the 64-bit maximum and look equal.
bool app_versions_compatible(const Arg& a, const Arg& b) {
    return major_minor_digits(a.value()) == major_minor_digits(b.value());
}

QString version_mismatch_message(const Arg& local_version, const Arg& peer_version) {
    const QString local = text_of(local_version.value());
    const QString peer = text_of(peer_version.value());
    const auto lp = major_minor_digits(local_version.value());
    const auto pp = major_minor_digits(peer_version.value());
    int order = core::compare_version_digits(lp.first, pp.first);
    // The minor parts decide only when the majors are equal: 1.4 against 1.5 is settled by 4 and
    // 5, and the message asks for an update to the full text of the 1.5 side. On a tie the local
    // version is named.
    if (order == 0) {
        order = core::compare_version_digits(lp.second, pp.second);
    }
    const QString& newer = order >= 0 ? local : peer;
    return QStringLiteral("Version mismatch: the two ends run ") + local + QStringLiteral(" and ") +
           peer +
           QStringLiteral(". Remote sessions require the same major.minor version \u2014 update "
                          "the older app to ") +
           newer + QLatin1Char('.');
}

// ---------------------------------------------------------------- advert

ServerAdvert::ServerAdvert(QString host, QString name, int control_port, int protocol_version,
                           bool remote_enabled, QString app_version)
    : _host(std::move(host)), _name(std::move(name)), _control_port(control_port),
      _protocol_version(protocol_version), _remote_enabled(remote_enabled),
      _app_version(std::move(app_version)) {}

JsonValue ServerAdvert::to_dict() const {
    JsonValue d = JsonValue::object();
    d["magic"] = DISCOVERY_MAGIC;
    d["host"] = text_json(_host);
    d["name"] = text_json(_name);
    d["control_port"] = _control_port;
    d["protocol_version"] = _protocol_version;
    d["remote_enabled"] = _remote_enabled;
    d["app_version"] = text_json(_app_version);
    return d;
}

namespace {

/// The text of an advert field: texts unchanged, numbers in decimal form,
/// null as the empty text, anything else as its compact JSON text.
QString advert_text(const JsonValue& v) {
    if (v.is_string()) {
        return QString::fromStdString(v.get_ref<const std::string&>());
    }
    if (v.is_null()) {
        return {};
    }
    if (v.is_number()) {
        return printable_form(v);
    }
    return QString::fromLatin1(encode_json(v));
}

// A missing key gives the fallback quietly, while an unusable value gives it with a debug line.
int advert_int(const JsonValue& data, const char* key, int fallback, const char* log_line) {
    const auto it = data.find(key);
    if (it == data.end()) {
        return fallback;
    }
    const auto v = core::to_int(*it);
    // The range has to be checked before the cast, which would otherwise change the number:
    // 4294967297 would become 1 with a 32-bit int.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
        log().log_limited(logging::Level::Debug, "advert field", log_line);
        return fallback;
    }
    return static_cast<int>(*v);
}

} // namespace

// A wrong magic or a blank host rejects the advert. The other fields fall back to defaults, so an
// incomplete advert still gives a usable entry.
std::optional<ServerAdvert> ServerAdvert::from_dict(const JsonValue& data) {
    if (!data.is_object()) {
        return std::nullopt;
    }
    static const JsonValue empty_text("");
    const QString magic = advert_text(member_or(data, "magic", empty_text)).trimmed();
    if (magic != QLatin1String(DISCOVERY_MAGIC)) {
        return std::nullopt;
    }
    const QString host = advert_text(member_or(data, "host", empty_text)).trimmed();
    if (host.isEmpty()) {
        return std::nullopt;
    }
    const int port = advert_int(data, "control_port", CONTROL_PORT,
                                "Could not parse control_port, using default");
    const int version = advert_int(data, "protocol_version", PROTOCOL_VERSION,
                                   "Could not parse protocol_version, using default");
    const auto enabled_it = data.find("remote_enabled");
    // An advert without this key counts as enabled; a key that is present is judged by its truth
    // value.
    const bool enabled = enabled_it == data.end() || truth_value(*enabled_it);
    QString name;
    if (const auto it = data.find("name"); it != data.end()) {
        name = advert_text(*it).trimmed();
    }
    if (name.isEmpty()) {
        name = QString::fromUtf8(DEFAULT_REMOTE_INSTANCE_NAME);
    }
    const QString app_version = advert_text(member_or(data, "app_version", empty_text)).trimmed();
    return ServerAdvert(host, name, port, version, enabled, app_version);
}

// Cuts the text just before the first byte of the character that exceeds the limit, so no
// character is split. With a limit of 3, "aé€b" has its fourth character at byte 6 and the first 6
// bytes are returned. The input must be valid UTF-8.
std::string bounded_server_text(const std::string& text) {
    // A character takes at least one byte: a short text needs no count.
    if (text.size() <= MAX_SERVER_TEXT_CHARS) {
        return text;
    }
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a continuation byte starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 &&
            ++chars > MAX_SERVER_TEXT_CHARS) {
            return text.substr(0, i);
        }
    }
    return text;
}

// Counts whole characters like the UTF-8 overload, although QString stores 16-bit units; a
// character above U+FFFF takes two units and counts once.
QString bounded_server_text(const QString& text) {
    const auto limit = static_cast<qsizetype>(MAX_SERVER_TEXT_CHARS);
    if (text.size() <= limit) {
        return text;
    }
    qsizetype chars = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The low half of a surrogate pair continues its character.
        if (!text.at(i).isLowSurrogate() && ++chars > limit) {
            return text.left(i);
        }
    }
    return text;
}

// Bounds before trimming, so leading blanks use up part of the limit and a blank left at the cut
// is removed.
QString tracker_entry_name(const JsonValue& entry) {
    return bounded_server_text(core::text_if_set(entry)).trimmed();
}

namespace {

/// A value with every text bounded and every list and map cut to its first
/// MAX_STATE_TRACKERS elements, at any depth.
JsonValue bounded_value(const JsonValue& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The size test uses bytes, so a text that passes it cannot have too many characters and
        // is copied as it is.
        return text.size() <= MAX_SERVER_TEXT_CHARS ? value : JsonValue(bounded_server_text(text));
    }
    if (value.is_array()) {
        JsonValue out = JsonValue::array();
        const std::size_t n = std::min(value.size(), MAX_STATE_TRACKERS);
        out.get_ref<JsonValue::array_t&>().reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(bounded_value(value[i]));
        }
        return out;
    }
    if (value.is_object()) {
        JsonValue out = JsonValue::object();
        auto& members = out.get_ref<JsonValue::object_t&>();
        // Two long keys can become equal once cut, and members are appended directly without a
        // lookup. This set keeps them unique: the first one wins, and skipped ones do not count
        // towards the limit.
        std::unordered_set<std::string> seen;
        for (auto it = value.begin(); it != value.end() && members.size() < MAX_STATE_TRACKERS;
             ++it) {
            std::string key = bounded_server_text(it.key());
            if (seen.insert(key).second) {
                members.emplace_back(std::move(key), bounded_value(it.value()));
            }
        }
        return out;
    }
    return value;
}

} // namespace

// Returns a reduced copy of a server state with the order of its keys kept. The tracker list is
// read in a first pass, because the per-tracker objects may come before it in the message and need
// its names. The optional dropped pointer receives the number of list entries left off the end.
JsonValue bounded_server_state(const JsonValue& message, std::size_t* dropped) {
    if (dropped) {
        *dropped = 0;
    }
    if (!message.is_object()) {
        return message;
    }
    static constexpr std::array<const char*, 4> per_tracker{"tracker_positions", "tracker_colors",
                                                            "tracker_rises", "tracker_locks"};
    const auto is_per_tracker = [](const std::string& key) {
        return std::find(per_tracker.begin(), per_tracker.end(), key) != per_tracker.end();
    };

    // The entries kept, and their names, in order.
    std::unordered_set<std::string> names;
    const auto trackers = message.find("trackers");
    const bool listed = trackers != message.end() && trackers->is_array();
    JsonValue kept_trackers = JsonValue::array();
    if (listed) {
        std::size_t i = 0;
        for (const JsonValue& entry : *trackers) {
            // The limit counts distinct names, so repeats and entries without a name do not use it
            // up. At the break i equals the entries already kept: stopping at i = 3 in a list of 5
            // reports 2 dropped.
            if (names.size() >= MAX_STATE_TRACKERS) {
                if (dropped) {
                    *dropped = trackers->size() - i;
                }
                break;
            }
            // The entry is bounded before its name is taken, so the name recorded belongs to the
            // value that is kept.
            JsonValue kept = bounded_value(entry);
            const QString name = tracker_entry_name(kept);
            if (!name.isEmpty()) {
                names.insert(name.toStdString());
            }
            kept_trackers.push_back(std::move(kept));
            ++i;
        }
    }

    JsonValue out = JsonValue::object();
    auto& members = out.get_ref<JsonValue::object_t&>();
    // Without a usable tracker list, the per-tracker objects take the last branch and are simply
    // cut to their first MAX_STATE_TRACKERS members.
    for (auto it = message.begin(); it != message.end(); ++it) {
        const std::string& key = it.key();
        const JsonValue& value = it.value();
        if (key == "trackers" && listed) {
            members.emplace_back(key, std::move(kept_trackers));
        } else if (listed && is_per_tracker(key) && value.is_object()) {
            // Keys are bounded as the names were, so that they still meet. A
            // key the list does not name is kept too, but never at the cost
            // of a listed tracker's value.
            JsonValue picked = JsonValue::object();
            auto& picked_members = picked.get_ref<JsonValue::object_t&>();
            std::unordered_set<std::string> seen;
            for (auto m = value.begin(); m != value.end(); ++m) {
                std::string name = bounded_server_text(m.key());
                // A listed name is wanted even when the object is already full. With a limit of 2,
                // listed names a and b, and keys x, y, z, a, b, the result holds x, y, a and b. It
                // can thus exceed the limit, but not twice the limit.
                const bool wanted =
                    names.count(name) != 0 || picked_members.size() < MAX_STATE_TRACKERS;
                // The order of the two tests matters: a name that is not wanted is not recorded as
                // seen. Of keys that become equal after cutting, the first keeps its value.
                if (wanted && seen.insert(name).second) {
                    picked_members.emplace_back(std::move(name), bounded_value(m.value()));
                }
            }
            members.emplace_back(key, std::move(picked));
        } else {
            members.emplace_back(key, bounded_value(value));
        }
    }
    return out;
}

} // namespace spotwarden::remote::protocol
