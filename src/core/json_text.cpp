/*
 * Turns a JSON value tree into text by appending to a single string, and reads back the digits of
 * integers kept as binary values. json_text starts a Writer at level 0; the Writer picks a form by
 * value type and calls itself for array elements and object members, passing the nesting level
 * down for the indentation. Strings and member keys share one escaping routine. Writing and
 * big_integer_digits use the same test for a digit-holding binary value, so they agree on which
 * ones count as integers.
 */
#include "core/json_text.h"

#include "core/utf8.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace spotwarden::core {

namespace {

void append_u_escape(std::string& out, unsigned unit) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence_at(s, pos, cp);
        if (len == 0) {
            ++pos; // not valid UTF-8: left out, as the readers do
            continue;
        }
        const std::size_t start = pos;
        pos += len;
        switch (cp) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\b':
            out += "\\b";
            break;
        case U'\f':
            out += "\\f";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        default:
            // Printable ASCII is copied as is. From 0x7F up, the original bytes are copied unless
            // ensure_ascii is set; control characters below 0x20 without a short form are escaped
            // in both modes.
            if (cp >= 0x20 && cp <= 0x7E) {
                out += static_cast<char>(cp);
            } else if (!ensure_ascii && cp >= 0x7F) {
                out.append(s.substr(start, len));
            } else if (cp > 0xFFFF) {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        }
    }
    out += '"';
}

// Non-finite values are spelled out here, so float_text is only given finite ones.
void write_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
    } else {
        out += float_text(d);
    }
}

/// A binary value that holds an integer's digits, as BIG_INTEGER_SUBTYPE
/// promises.
bool is_big_integer(const JsonValue::binary_t& b) {
    // The emptiness test must come before front() below, which needs at least one byte.
    if (!b.has_subtype() || b.subtype() != BIG_INTEGER_SUBTYPE || b.empty()) {
        return false;
    }
    // A leading minus is skipped, and at least one digit must follow: "-12" passes, while "-"
    // alone fails because its size is not above 1.
    const std::size_t from = b.front() == '-' ? 1 : 0;
    return b.size() > from && std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(),
                                          [](std::uint8_t c) { return c >= '0' && c <= '9'; });
}

// `level` is the depth of the value being written: children are indented at level + 1 and the
// closing bracket at level. With an indent of 2, [1,2] at level 0 puts each number after two
// spaces and the bracket at the line start.
class Writer {
public:
    explicit Writer(const JsonTextOptions& o) : _o(o) {}

    void value(std::string& out, const JsonValue& v, int level) const {
        switch (v.type()) {
        case JsonValue::value_t::null:
            out += "null";
            return;
        case JsonValue::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case JsonValue::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case JsonValue::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case JsonValue::value_t::number_float:
            write_float(out, v.get<double>());
            return;
        case JsonValue::value_t::string:
            write_string(out, v.get_ref<const std::string&>(), _o.ensure_ascii);
            return;
        case JsonValue::value_t::array: {
            // Empty containers return early, so they stay on one line even when indenting.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                separate(out, first, level + 1);
                value(out, e, level + 1);
            }
            close(out, level);
            out += ']';
            return;
        }
        case JsonValue::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            // Iterators are collected so that sorting reorders them without copying members or
            // touching the const value. Without sort_keys, members keep the value's own iteration
            // order.
            std::vector<JsonValue::const_iterator> members;
            for (auto it = v.begin(); it != v.end(); ++it) {
                members.push_back(it);
            }
            if (_o.sort_keys) {
                // UTF-8 byte order is code-point order.
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return a.key() < b.key(); });
            }
            out += '{';
            bool first = true;
            for (const auto& it : members) {
                separate(out, first, level + 1);
                write_string(out, it.key(), _o.ensure_ascii);
                out += _o.indent < 0 ? ":" : ": ";
                value(out, it.value(), level + 1);
            }
            close(out, level);
            out += '}';
            return;
        }
        case JsonValue::value_t::binary:
            if (is_big_integer(v.get_binary())) {
                // The digits go out bare, without quotes, so the result reads as a JSON number of
                // any length.
                out.append(v.get_binary().begin(), v.get_binary().end());
                return;
            }
            break;
        case JsonValue::value_t::discarded:
            break;
        }
        // Reached by a discarded value or a binary value that isn't an integer's digits, at any
        // depth. The exception leaves json_text without returning the partial text.
        throw std::invalid_argument("Value of type " + std::string(v.type_name()) +
                                    " is not JSON serializable");
    }

private:
    void separate(std::string& out, bool& first, int level) const {
        if (!first) {
            out += ',';
        }
        first = false;
        // An indent of 0 still breaks lines, only without spaces; a negative one keeps everything
        // on one line.
        if (_o.indent >= 0) {
            out += '\n';
            out.append(static_cast<std::size_t>(level * _o.indent), ' ');
        }
    }
    void close(std::string& out, int level) const {
        if (_o.indent >= 0) {
            out += '\n';
            out.append(static_cast<std::size_t>(level * _o.indent), ' ');
        }
    }

    // Held by reference, so the options must outlive the Writer; json_text uses its Writer within
    // one statement.
    const JsonTextOptions& _o;
};

} // namespace

std::string json_text(const JsonValue& value, const JsonTextOptions& options) {
    std::string out;
    Writer(options).value(out, value, 0);
    return out;
}

// The view points into the bytes owned by `value`, so it must not be used after that value is
// changed or destroyed. Ordinary integers give no value, since only the binary form is recognised.
std::optional<std::string_view> big_integer_digits(const JsonValue& value) {
    if (!value.is_binary() || !is_big_integer(value.get_binary())) {
        return std::nullopt;
    }
    const auto& bytes = value.get_binary();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace spotwarden::core
