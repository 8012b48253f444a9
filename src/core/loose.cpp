/*
 * Converts loosely typed values between JSON, QVariant, text and numbers, and cuts long texts
 * short for the log. The JSON value is the common form: a variant is converted to it, except that
 * lists and maps are tested for truth directly. The numeric readers trim text, match it against a
 * strict pattern and only then parse it; input they cannot represent gives nullopt. The printing
 * side writes values in the style of Python's repr, with containers handled by recursion and
 * floats going through float_text.
 */
#include "core/loose.h"

#include "core/json_text.h"

#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace spotwarden::core {

namespace {

// At least one digit must stand before or after the point, so "5.", ".5" and "1e3" match while
// ".", "1e" and "0x10" do not. Only ASCII digits pass, which decimal_magnitude relies on when it
// subtracts '0' from each exponent character.
const QRegularExpression& decimal_number_re() {
    static const QRegularExpression re(
        QStringLiteral(R"(^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)"));
    return re;
}

// Group 1 holds the sign, possibly empty, and group 2 the word; to_float reads both by number, so
// the groups must keep their order.
const QRegularExpression& special_float_re() {
    static const QRegularExpression re(QStringLiteral(R"(^([+-]?)(nan|inf|infinity)$)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Neither a point nor an exponent is allowed, so "3.0" and "1e3" are not integers here. The range
// is not checked by the pattern but by the parse in to_int.
const QRegularExpression& decimal_integer_re() {
    static const QRegularExpression re(QStringLiteral(R"(^[+-]?[0-9]+$)"));
    return re;
}

// Quotes a text for printable_form. For example, it's comes out in double quotes with nothing
// escaped, while a text holding both kinds of quote gets single quotes and a backslash before each
// single quote inside.
QString quote_text(const QString& s) {
    // The single quote is used unless the text holds one and no double quote.
    const QChar quote = (s.contains(QLatin1Char('\'')) && !s.contains(QLatin1Char('"')))
                            ? QLatin1Char('"')
                            : QLatin1Char('\'');
    QString out;
    out.reserve(s.size() + 2);
    out += quote;
    for (const QChar c : s) {
        if (c == QLatin1Char('\\')) {
            // Doubling keeps a backslash from the text distinct from the escapes added below: a
            // real line break gives \n, a backslash followed by n gives \\n.
            out += QStringLiteral("\\\\");
        } else if (c == quote) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c == QLatin1Char('\n')) {
            out += QStringLiteral("\\n");
        } else if (c == QLatin1Char('\r')) {
            out += QStringLiteral("\\r");
        } else if (c == QLatin1Char('\t')) {
            out += QStringLiteral("\\t");
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            // Two hex digits are enough, since only codes below 0x20 and 0x7f come here: 0x1b
            // becomes \x1b. Characters from 0x80 up are kept as they are.
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

/// The decimal exponent of the first significant digit of a decimal number
/// text (as matched by decimal_number_re, sign allowed): 2 for "123.4", -3
/// for "0.00123e0", 397 for "1e400". Saturates far beyond any double's range.
std::int64_t decimal_magnitude(const std::string& text) {
    // The cap leaves ample room in 64 bits: one more step from 2^40 is at most 10 * 2^40 + 9,
    // below 2^44, so neither the exponent loop nor the final sum overflows on a long exponent.
    constexpr std::int64_t LIMIT = std::int64_t(1) << 40;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const std::size_t point = text.find('.', i);
    const std::size_t exp_at = text.find_first_of("eE", i);
    const std::size_t mantissa_end = exp_at == std::string::npos ? text.size() : exp_at;
    // The integer digits end at the point, or at the end of the mantissa when there is none. In
    // "123.4e5" int_end is 3 and mantissa_end is 5.
    const std::size_t int_end =
        point == std::string::npos || point > mantissa_end ? mantissa_end : point;
    std::int64_t magnitude = 0;
    bool found = false;
    for (std::size_t k = i; k < int_end; ++k) {
        if (text[k] != '0') {
            // Leading zeros are skipped by the search: in "0123" int_end is 4 and the 1 is at
            // index 1, which gives 4 - 1 - 1 = 2.
            magnitude = static_cast<std::int64_t>(int_end - k) - 1;
            found = true;
            break;
        }
    }
    if (!found && int_end < mantissa_end) {
        for (std::size_t k = int_end + 1; k < mantissa_end; ++k) {
            if (text[k] != '0') {
                // The distance from the point is the negative exponent: in "0.00123" the point is
                // at 1 and the first nonzero digit at 4, giving -3.
                magnitude = -static_cast<std::int64_t>(k - int_end);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        // With no significant digit the written exponent has no meaning, so it is ignored and zero
        // ranks as smaller than any other magnitude.
        return -LIMIT; // zero
    }
    std::int64_t exponent = 0;
    if (exp_at != std::string::npos) {
        std::size_t k = exp_at + 1;
        bool negative = false;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
            negative = text[k] == '-';
            ++k;
        }
        for (; k < text.size(); ++k) {
            exponent = std::min(LIMIT, exponent * 10 + (text[k] - '0'));
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    return magnitude + exponent;
}

} // namespace

// Gives the shortest text that reads back as the same double, and marks a finite value as a float
// by a point or an exponent: 3.0 gives "3.0", not "3".
std::string float_text(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (value == 0.0) {
        // Comparison treats both zeros as equal, so the sign has to be taken from the sign bit.
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]X
    char buf[64];
    // Without a precision argument to_chars picks the fewest digits that round-trip. The longest
    // result for a double is 24 characters, so the buffer suffices.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const bool negative = sci[0] == '-';
    if (negative) {
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    // The part after the e carries a sign and a leading zero, as in "+02", and stoi accepts both.
    const int exponent = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    std::string out = negative ? "-" : "";
    // Plain notation covers exponents -4 to 15. So 0.0001 is written out, 0.00001 gives "1e-05",
    // 1e15 gives "1000000000000000.0" and 1e16 gives "1e+16".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow the
            // point.
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const size_t int_len = static_cast<size_t>(exponent) + 1;
            // With no digits left for the fraction, zeros fill up to the point: 1200 has digits
            // "12" and int_len 4, giving "1200.0". For 123.4, int_len is 3 and the digits "1234"
            // are split after the third.
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int ax = exponent < 0 ? -exponent : exponent;
        // The exponent is written with at least two digits: 1.5e-7 gives "1.5e-07".
        if (ax < 10) {
            out += '0';
        }
        out += std::to_string(ax);
    }
    return out;
}

// Null, false, zero and empty strings or containers are false. The content of a string does not
// matter, so "0" and "False" are true.
bool truth_value(const JsonValue& value) {
    switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
        return false;
    case JsonValue::value_t::boolean:
        return value.get<bool>();
    case JsonValue::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case JsonValue::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case JsonValue::value_t::number_float:
        return value.get<double>() != 0.0; // NaN compares unequal: true
    case JsonValue::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case JsonValue::value_t::array:
    case JsonValue::value_t::object:
    case JsonValue::value_t::binary:
        return !value.empty();
    }
    return true;
}

// Lists and maps are tested for emptiness directly, because the default branch would convert every
// element to JSON just to learn whether there is one.
bool truth_value(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QVariantList:
        return !value.toList().isEmpty(); // shares the list, no copy
    case QMetaType::QStringList:
        return !value.toStringList().isEmpty();
    case QMetaType::QVariantMap:
        return !value.toMap().isEmpty();
    default:
        return truth_value(json_from_variant(value));
    }
}

// Null, false and numeric zero give an empty text, but an empty array or object still prints as
// "[]" or "{}"; text_if_set blanks those too. NaN counts as true and gives "nan".
QString text_of(const JsonValue& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get_ref<const std::string&>());
    }
    if (value.is_null() || value.is_discarded()) {
        return {};
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? QStringLiteral("True") : QString();
    }
    if (value.is_number() && !truth_value(value)) {
        return {};
    }
    return printable_form(value);
}

QString text_if_set(const JsonValue& value) {
    return truth_value(value) ? text_of(value) : QString();
}

// Unlike text_of, this keeps values that count as false: null gives "None", false gives "False"
// and 0 gives "0". Only a string at the top level goes unquoted; strings inside containers are
// quoted.
QString text_form(const JsonValue& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get_ref<const std::string&>());
    }
    return printable_form(value);
}

std::optional<double> to_float(const QString& text) {
    const QString t = text.trimmed();
    if (decimal_number_re().match(t).hasMatch()) {
        std::string s = t.toStdString();
        if (!s.empty() && s[0] == '+') {
            // from_chars accepts a leading minus but no plus, so the plus that the pattern allows
            // has to go first.
            s.erase(0, 1);
        }
        double d = 0.0;
        const auto res = std::from_chars(s.data(), s.data() + s.size(), d);
        if (res.ec == std::errc::result_out_of_range) {
            // Beyond the range of a double: infinity when the value is huge,
            // zero (with its sign) when it is tiny. Which one is told by the
            // decimal exponent of the first significant digit, not by the
            // look of the text.
            const bool neg = !s.empty() && s[0] == '-';
            // A value that overflows has a magnitude far above zero and one that underflows far
            // below, so the sign alone decides: "1e400" gives 400 and infinity, "-1e-400" gives
            // -400 and -0.0.
            if (decimal_magnitude(s) >= 0) {
                return neg ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
            }
            return neg ? -0.0 : 0.0;
        }
        if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
            return std::nullopt;
        }
        return d;
    }
    const auto m = special_float_re().match(t);
    if (m.hasMatch()) {
        const bool neg = m.captured(1) == QLatin1String("-");
        if (m.captured(2).compare(QLatin1String("nan"), Qt::CaseInsensitive) == 0) {
            return neg ? -std::numeric_limits<double>::quiet_NaN()
                       : std::numeric_limits<double>::quiet_NaN();
        }
        return neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
}

// Booleans count as 1 and 0, and strings follow the rules of the text overload. Integers beyond
// 2^53 may be rounded; null, containers and binary values give nullopt.
std::optional<double> to_float(const JsonValue& value) {
    switch (value.type()) {
    case JsonValue::value_t::boolean:
        return value.get<bool>() ? 1.0 : 0.0;
    case JsonValue::value_t::number_integer:
        return static_cast<double>(value.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned:
        return static_cast<double>(value.get<std::uint64_t>());
    case JsonValue::value_t::number_float:
        return value.get<double>();
    case JsonValue::value_t::string:
        return to_float(QString::fromStdString(value.get_ref<const std::string&>()));
    default:
        return std::nullopt;
    }
}

// Drops the fraction toward zero: 3.7 gives 3 and -3.7 gives -3. NaN, infinities and values
// outside the 64-bit range give nullopt, since casting them would be undefined behaviour.
std::optional<std::int64_t> int_from_double(double value) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const double t = std::trunc(value);
    // 2^63 is exactly representable; every double below it fits.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        // The bounds differ because -2^63 is itself a valid int64, while 2^63 is one above the
        // maximum.
        return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> to_int(const QString& text) {
    const QString t = text.trimmed();
    if (!decimal_integer_re().match(t).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong v = t.toLongLong(&ok, 10);
    // The pattern has already matched, so a failure here means that the number does not fit 64
    // bits.
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

// A JSON float is truncated, but a string must be a whole number: 3.7 gives 3, the string "3.7"
// gives nullopt.
std::optional<std::int64_t> to_int(const JsonValue& value) {
    switch (value.type()) {
    case JsonValue::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case JsonValue::value_t::number_integer:
        return value.get<std::int64_t>();
    case JsonValue::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    case JsonValue::value_t::number_float:
        return int_from_double(value.get<double>());
    case JsonValue::value_t::string:
        return to_int(QString::fromStdString(value.get_ref<const std::string&>()));
    default:
        return std::nullopt;
    }
}

// Recurses through arrays and objects, keeping the order in which the JSON value iterates. A list
// of 1, true and the string a gives [1, True, 'a'].
QString printable_form(const JsonValue& value) {
    switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
        return QStringLiteral("None");
    case JsonValue::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case JsonValue::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case JsonValue::value_t::number_float:
        return QString::fromStdString(float_text(value.get<double>()));
    case JsonValue::value_t::string:
        return quote_text(QString::fromStdString(value.get_ref<const std::string&>()));
    case JsonValue::value_t::array: {
        QStringList parts;
        for (const auto& v : value) {
            parts << printable_form(v);
        }
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case JsonValue::value_t::object: {
        QStringList parts;
        for (auto it = value.begin(); it != value.end(); ++it) {
            parts << quote_text(QString::fromStdString(it.key())) + QStringLiteral(": ") +
                         printable_form(it.value());
        }
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case JsonValue::value_t::binary:
        // An integer beyond 64 bits, as a strict read keeps it.
        if (const auto digits = big_integer_digits(value)) {
            return QString::fromLatin1(digits->data(), static_cast<qsizetype>(digits->size()));
        }
        return QStringLiteral("b''");
    }
    return {};
}

// Builds the JSON value recursively. Members of a map come out sorted by key, since QVariantMap
// iterates in that order.
JsonValue json_from_variant(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        if (value.typeId() == QMetaType::QString) {
            // A null variant that still has the string type becomes an empty string; other null or
            // invalid variants become JSON null.
            return JsonValue(std::string());
        }
        return JsonValue(nullptr);
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return JsonValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::SChar:
        return JsonValue(static_cast<std::int64_t>(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::UChar:
        return JsonValue(static_cast<std::uint64_t>(value.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return JsonValue(value.toDouble());
    case QMetaType::QString:
        return JsonValue(value.toString().toStdString());
    case QMetaType::QByteArray:
        return JsonValue(value.toByteArray().toStdString());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        JsonValue arr = JsonValue::array();
        for (const QVariant& v : value.toList()) {
            arr.push_back(json_from_variant(v));
        }
        return arr;
    }
    case QMetaType::QVariantMap: {
        JsonValue obj = JsonValue::object();
        const QVariantMap m = value.toMap();
        // The map's keys are distinct already: appending keeps the conversion
        // linear, where inserting by key would search the members each time.
        auto& members = obj.get_ref<JsonValue::object_t&>();
        members.reserve(static_cast<std::size_t>(m.size()));
        for (auto it = m.begin(); it != m.end(); ++it) {
            members.emplace_back(it.key().toStdString(), json_from_variant(it.value()));
        }
        return obj;
    }
    default:
        break;
    }
    if (value.canConvert<QVariantList>() && value.typeId() != QMetaType::QString) {
        // Other types that Qt can turn into a list are tried as arrays first. An empty result
        // falls through to the string conversion, and a value with no string form ends as null.
        JsonValue arr = JsonValue::array();
        for (const QVariant& v : value.toList()) {
            arr.push_back(json_from_variant(v));
        }
        if (!arr.empty()) {
            return arr;
        }
    }
    if (value.canConvert<QString>()) {
        return JsonValue(value.toString().toStdString());
    }
    return JsonValue(nullptr);
}

// The reverse of json_from_variant for booleans, numbers, strings and containers. Objects become
// maps sorted by key, so their member order is not kept; null, discarded and binary values give an
// invalid variant.
QVariant variant_from_json(const JsonValue& value) {
    switch (value.type()) {
    case JsonValue::value_t::boolean:
        return value.get<bool>();
    case JsonValue::value_t::number_integer:
        return static_cast<qlonglong>(value.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned:
        return static_cast<qulonglong>(value.get<std::uint64_t>());
    case JsonValue::value_t::number_float:
        return value.get<double>();
    case JsonValue::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case JsonValue::value_t::array: {
        QVariantList list;
        for (const auto& v : value) {
            list << variant_from_json(v);
        }
        return list;
    }
    case JsonValue::value_t::object: {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it) {
            map.insert(QString::fromStdString(it.key()), variant_from_json(it.value()));
        }
        return map;
    }
    default:
        return {};
    }
}

namespace {

/// The length of the longest start of `text` with at most `n` UTF-16 units
/// that does not end inside a surrogate pair.
qsizetype whole_prefix(const QString& text, qsizetype n) {
    if (n <= 0) {
        return 0;
    }
    if (n < text.size() && text.at(n - 1).isHighSurrogate()) {
        // A high surrogate in the last place has its other half just past the cut, so both are
        // left out: with a pair at units 2 and 3, a limit of 3 becomes 2.
        --n;
    }
    return n;
}

} // namespace

// The limit counts UTF-16 units and applies to the kept text only; the note with the full size is
// added on top. With a limit of 5, "hello world" gives "hello... (11 characters)".
QString log_text(const QString& text, qsizetype max_chars) {
    if (text.size() <= max_chars) {
        return text;
    }
    return text.left(whole_prefix(text, max_chars)) +
           QStringLiteral("... (%1 characters)").arg(text.size());
}

std::string log_text(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    // The size check above guarantees that n is a valid index, so the loop can look at the first
    // byte to be dropped. If that byte continues a UTF-8 character, the cut moves back to the
    // character's start: for the bytes 61 C3 A9 and a limit of 2, n becomes 1.
    std::size_t n = max_bytes;
    // Back up over continuation bytes so that no character is split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    return text.substr(0, n) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace spotwarden::core
