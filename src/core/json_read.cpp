#include "core/json_read.h"

#include "core/utf8.h"

#include <QByteArrayView>
#include <QHashFunctions>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace spotwarden::core {

namespace {
/// Thrown when a container opens one level too deep.
struct TooDeep {
    std::size_t ordinal; ///< how many containers opened before it
};

/// The offset of the first byte before `end` that is not part of a
/// well-formed UTF-8 sequence (with `nul`: or is a NUL byte), or npos; a
/// sequence that starts before `end` is judged whole. Checked in place (a
/// decoded copy would double the memory of a large file).
std::size_t first_invalid_utf8(std::string_view text, std::size_t end, bool nul) {
    std::size_t pos = 0;
    while (pos < end) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (nul && byte == 0) {
                return pos;
            }
            ++pos;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t len = utf8_sequence_at(text, pos, code_point);
        if (len == 0) {
            return pos;
        }
        pos += len;
    }
    return std::string_view::npos;
}

/// Calls `visit(pos)` for each byte outside strings (a string's quotes count
/// as inside) and goes on from the position it gives, which is past `pos`.
/// Only for bytes the library's reader accepts up to where it matters: an
/// escape is taken to be a backslash and one byte.
template <class Visit>
void scan_outside_strings(std::string_view text, Visit&& visit) {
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
        pos = visit(pos);
    }
}

/// The offset of the array or object that opens after `ordinal` others, or
/// the size of the text when there is none.
std::size_t container_start(std::string_view text, std::size_t ordinal) {
    std::size_t seen = 0;
    std::size_t found = text.size();
    scan_outside_strings(text, [&](std::size_t pos) {
        if (text[pos] == '[' || text[pos] == '{') {
            if (seen++ == ordinal) {
                found = pos;
                return text.size();
            }
        }
        return pos + 1;
    });
    return found;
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
    scan_outside_strings(text, [&](std::size_t pos) {
        const auto in_number = [](char ch) {
            return (ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || ch == 'e' ||
                   ch == 'E';
        };
        const char c = text[pos];
        if (!in_number(c)) {
            return pos + 1;
        }
        std::size_t end = pos;
        while (end < text.size() && in_number(text[end])) {
            ++end;
        }
        // The library ends an integer literal before a sign: "1-2" is two
        // literals, and the first is judged on its own.
        if (const std::size_t digits = pos + (c == '-' ? 1 : 0);
            digits < end && text[digits] >= '0' && text[digits] <= '9') {
            std::size_t integer_end = digits + 1;
            while (text[digits] != '0' && integer_end < end && text[integer_end] >= '0' &&
                   text[integer_end] <= '9') {
                ++integer_end;
            }
            if (integer_end < end && (text[integer_end] == '-' || text[integer_end] == '+')) {
                end = integer_end;
            }
        }
        const std::string_view token = text.substr(pos, end - pos);
        if (is_big_integer(token) && overflows_float(token)) {
            if (found.empty()) {
                masked.assign(text);
            }
            found.push_back({numbers, std::string(token)});
            // Beyond the float range an integer has over 300 digits: room
            // for the sign, a zero and the point.
            std::string stand_in = token.front() == '-' ? "-0." : "0.";
            stand_in.append(token.size() - stand_in.size(), '0');
            masked.replace(pos, token.size(), stand_in);
        }
        // Where the library reads the bytes to their end, each number
        // literal is one such stretch, and a stretch that begins so is one
        // (elsewhere the count no longer matters).
        if (c == '-' || (c >= '0' && c <= '9')) {
            ++numbers;
        }
        return end;
    });
    return found;
}

/// Whether the library shows the byte `c` in a quote as <U+XXXX>.
bool is_control(char c) {
    return static_cast<unsigned char>(c) <= 0x1F;
}

/// A control character as the library shows it in a quote.
std::string control_form(char c) {
    char escape[9];
    std::snprintf(escape, sizeof escape, "<U+%.4X>", static_cast<unsigned char>(c));
    return escape;
}
constexpr std::size_t CONTROL_FORM_SIZE = 8; ///< "<U+XXXX>"

/// Calls `piece(shown)` for each character of `bytes` in the form an error
/// quotes it, always valid UTF-8: a control character as <U+XXXX> (the
/// library's form), a byte that is not part of a well-formed UTF-8 sequence
/// as <0xXX>, every other character as it is.
template <class Piece>
void quote_pieces(std::string_view bytes, Piece&& piece) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t code_point = 0;
        const std::size_t len = utf8_sequence_at(bytes, pos, code_point);
        if (is_control(bytes[pos])) {
            piece(std::string_view(control_form(bytes[pos])));
        } else if (len == 0) {
            char escape[7];
            std::snprintf(escape, sizeof escape, "<0x%.2X>",
                          static_cast<unsigned char>(bytes[pos]));
            piece(std::string_view(escape));
        } else {
            piece(bytes.substr(pos, len));
            pos += len;
            continue;
        }
        ++pos;
    }
}

/// Input bytes as an error quotes them (see quote_pieces).
std::string quoted_form(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    quote_pieces(bytes, [&](std::string_view shown) { out.append(shown); });
    return out;
}

/// The most bytes a quote in an error shows, besides the mark of a cut: an
/// error stays a line of a few hundred bytes however long the token it
/// quotes (a string or a number may run for megabytes).
constexpr std::size_t MAX_QUOTE_BYTES = 512;
/// Stands where a quote was cut: U+2026, the horizontal ellipsis.
constexpr std::string_view QUOTE_CUT = "\xE2\x80\xA6";

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

/// Which end of a long quote an error keeps: the one at the fault.
enum class Keep { Beginning, End };

/// `bytes` as an error quotes them (quoted_form), at most MAX_QUOTE_BYTES of
/// whole characters from the end `keep`; where characters were left out,
/// QUOTE_CUT stands for them.
std::string bounded_quote(std::string_view bytes, Keep keep) {
    // Every byte shows as one byte at least, so bytes farther than the bound
    // from the end kept never show. A character cut at the window's edge (it
    // has at most three bytes after its first) is left out whole at the
    // start and taken whole at the end.
    const std::size_t window = std::min(bytes.size(), MAX_QUOTE_BYTES + 4);
    std::size_t from = keep == Keep::End ? bytes.size() - window : 0;
    std::size_t to = keep == Keep::End ? bytes.size() : window;
    for (int i = 0; i < 3; ++i) {
        if (keep == Keep::End && from > 0 && from < to && is_continuation(bytes[from])) {
            ++from;
        } else if (keep == Keep::Beginning && to < bytes.size() && is_continuation(bytes[to])) {
            ++to;
        }
    }
    std::vector<std::string> pieces;
    quote_pieces(bytes.substr(from, to - from),
                 [&](std::string_view shown) { pieces.emplace_back(shown); });
    if (keep == Keep::End) {
        std::reverse(pieces.begin(), pieces.end());
    }
    std::size_t kept = 0;
    std::size_t size = 0;
    while (kept < pieces.size() && size + pieces[kept].size() <= MAX_QUOTE_BYTES) {
        size += pieces[kept++].size();
    }
    const bool cut = kept < pieces.size() || from > 0 || to < bytes.size();
    pieces.resize(kept);
    if (keep == Keep::End) {
        std::reverse(pieces.begin(), pieces.end());
    }
    std::string out;
    out.reserve(size + QUOTE_CUT.size());
    if (cut && keep == Keep::End) {
        out += QUOTE_CUT;
    }
    for (const std::string& shown : pieces) {
        out += shown;
    }
    if (cut && keep == Keep::Beginning) {
        out += QUOTE_CUT;
    }
    return out;
}

/// "line L, column C" of the byte at `offset` (at the size of the text: its
/// end). Lines are counted by line feeds, columns in bytes, both from 1.
std::string place_of(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column =
        before.size() - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

/// Opens the library's quote of the bytes in its error messages.
constexpr std::string_view QUOTE_OPENING = "; last read: '";

/// Whether `c` is white space that the library quotes as <U+XXXX>.
bool is_white_control(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

bool is_white(char c) {
    return c == ' ' || is_white_control(c);
}

/// What a Feed notes of the bytes it hands on.
struct FeedNotes {
    /// The last string begun: its opening quote and its closing quote (npos
    /// while open), as offsets in the bytes.
    std::size_t string_opened = std::string_view::npos;
    std::size_t string_closed = std::string_view::npos;
    /// A long run of white space handed on as its first byte alone.
    struct Gap {
        std::size_t fed;     ///< how many bytes were handed on before the run's next byte
        std::size_t skipped; ///< how many bytes were left out up to there, all told
    };
    std::vector<Gap> gaps;

    /// The offset in the bytes of the one handed on after `fed` others.
    std::size_t offset(std::size_t fed) const {
        const auto after =
            std::upper_bound(gaps.begin(), gaps.end(), fed,
                             [](std::size_t f, const Gap& gap) { return f < gap.fed; });
        return fed + (after == gaps.begin() ? 0 : std::prev(after)->skipped);
    }
};

/// Hands the library's reader the bytes of `read` from `at`, but, unless
/// `as_is` is set, white space outside strings changed: a tab, line feed or
/// carriage return as a space, and a run of LONG_WHITE_RUN bytes or more as
/// its first byte alone, white space all the same. The library's error
/// quotes every byte since the last string or number began, a control
/// character as the eight bytes of "<U+000A>", and copies that quote several
/// times, so that a refusal after megabytes of line feeds would cost many
/// times what reading them does. Inside a string, where a control character
/// is a fault, every byte is handed on as it is. Notes in `notes` where the
/// last string lies and which runs were left out.
class Feed {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    static constexpr std::size_t LONG_WHITE_RUN = 512;

    Feed(std::string_view read, std::size_t at, FeedNotes* notes, bool as_is)
        : _read(read), _at(at), _notes(notes), _as_is(as_is) {}

    char operator*() const {
        const char c = _read[_at];
        return !_in_string && !_as_is && is_white_control(c) ? ' ' : c;
    }
    Feed& operator++() {
        const char c = _read[_at];
        ++_fed;
        if (_escaped) {
            _escaped = false;
        } else if (_in_string) {
            if (c == '\\') {
                _escaped = true;
            } else if (c == '"') {
                _in_string = false;
                _notes->string_closed = _at;
            }
        } else if (c == '"') {
            _in_string = true;
            _notes->string_opened = _at;
            _notes->string_closed = std::string_view::npos;
        } else if (!_as_is && _at >= _white_end && is_white(c)) {
            std::size_t end = _at + 1;
            while (end < _read.size() && is_white(_read[end])) {
                ++end;
            }
            _white_end = end;
            if (end - _at >= LONG_WHITE_RUN) {
                const std::size_t before = _notes->gaps.empty() ? 0 : _notes->gaps.back().skipped;
                _notes->gaps.push_back({_fed, before + (end - _at - 1)});
                _at = end;
                return *this;
            }
        }
        ++_at;
        return *this;
    }
    Feed operator++(int) {
        Feed before = *this;
        ++*this;
        return before;
    }
    bool operator==(const Feed& other) const { return _at == other._at; }

private:
    std::string_view _read;
    std::size_t _at;
    FeedNotes* _notes;
    bool _as_is;
    std::size_t _fed = 0;       ///< bytes handed on
    std::size_t _white_end = 0; ///< the end of the run of white space last measured
    bool _in_string = false;
    bool _escaped = false;
};

/// The byte at `at` as a Feed over `read` handed it on, for a byte in the
/// library's last quote: no string but the last one begun lies there (the
/// quote starts again where a string begins).
char handed_on(std::string_view read, const FeedNotes& notes, std::size_t at) {
    const char c = read[at];
    const bool in_string = notes.string_opened != std::string_view::npos &&
                           at > notes.string_opened && at < notes.string_closed;
    return in_string || !is_white_control(c) ? c : ' ';
}

/// Where the library's quote `shown` of the bytes handed on before the
/// `fed`th starts in `read`, when the bytes make that quote; else nothing.
std::optional<std::size_t> quote_start(std::string_view read, const FeedNotes& notes, bool as_is,
                                       std::size_t fed, std::string_view shown) {
    const auto byte = [&](std::size_t f) {
        return as_is ? read[f] : handed_on(read, notes, notes.offset(f));
    };
    // Reading the end counts one.
    while (fed > 0 && notes.offset(fed) > read.size()) {
        --fed;
    }
    std::size_t start = fed;
    std::size_t size = 0;
    while (start > 0 && size < shown.size()) {
        size += is_control(byte(--start)) ? CONTROL_FORM_SIZE : 1;
    }
    std::size_t at = 0;
    for (std::size_t f = start; f < fed; ++f) {
        const char c = byte(f);
        if (!is_control(c)) {
            if (at >= shown.size() || shown[at] != c) {
                return std::nullopt;
            }
            ++at;
        } else if (shown.substr(at, CONTROL_FORM_SIZE) == control_form(c)) {
            at += CONTROL_FORM_SIZE;
        } else {
            return std::nullopt;
        }
    }
    if (at != shown.size()) {
        return std::nullopt;
    }
    return notes.offset(start);
}

/// What the reader saw of a failure, as the library reports it.
struct Failure {
    std::size_t at = 0;         ///< bytes read: one past the last; reading the end counts one
    std::size_t shown_size = 0; ///< the size of the library's quote of the last tokens
    /// Where that quote starts in the bytes read, when they make it.
    std::optional<std::size_t> quote_start;
    /// The quote itself, kept where its start is not known and the bytes
    /// were handed on as they are.
    std::string shown;
};

/// A fault found in the bytes: where it lies and the error that names it.
struct Fault {
    std::size_t at = 0; ///< offset of the byte named (the size of the text: its end)
    std::string error;
};

/// How many bytes the token named by `unexpected` ("number literal", "']'"
/// and so on: the library's names), which ends where `failure` stopped,
/// takes in the input.
std::size_t token_length(std::string_view unexpected, const Failure& failure) {
    if (unexpected.starts_with("number literal") || unexpected.starts_with("string literal")) {
        return failure.shown_size; // quoted from its first byte; no control characters
    }
    if (unexpected.starts_with("true literal") || unexpected.starts_with("null literal")) {
        return 4;
    }
    if (unexpected.starts_with("false literal")) {
        return 5;
    }
    return 1; // a structural character, or the end of the input
}

/// The library's name of the value token that starts with the byte `c`, or
/// nothing when no value starts so.
std::string_view value_token_name(char c) {
    switch (c) {
    case '"':
        return "string literal";
    case 't':
        return "true literal";
    case 'f':
        return "false literal";
    case 'n':
        return "null literal";
    default:
        return c == '-' || (c >= '0' && c <= '9') ? "number literal" : "";
    }
}

/// Where the malformed token that the lexer's `complaint` ("invalid string:
/// ...", "invalid literal" and so on) is about starts in `text`: it broke at
/// `broke` (the size of the text: at its end), and the library's quote of it
/// starts at `quote_start`. A string or a number is quoted from its first
/// byte; a literal that broke after its first byte is the part of "true",
/// "false" or "null" before `broke` (whose letters appear in none of them
/// but first, and in no other token); otherwise the byte that broke it is
/// its first.
std::size_t malformed_token_start(std::string_view text, std::string_view complaint,
                                  std::size_t quote_start, std::size_t broke) {
    if (complaint.starts_with("invalid string") || complaint.starts_with("invalid number")) {
        return quote_start;
    }
    for (std::size_t length = 1; length <= 4 && length <= broke; ++length) {
        const std::size_t start = broke - length;
        const std::string_view keyword = text[start] == 't'   ? "true"
                                         : text[start] == 'f' ? "false"
                                         : text[start] == 'n' ? "null"
                                                              : "";
        if (length < keyword.size() && text.substr(start, length) == keyword.substr(0, length)) {
            return start;
        }
    }
    return broke;
}

/// The parts of the library's syntax error "<name> parse error at line L,
/// column C: syntax error while parsing <context> - <what>".
struct SyntaxMessage {
    std::string_view name;   ///< "<name> parse error"
    std::string_view detail; ///< ": syntax error while parsing <context>"
    std::string_view what;   ///< after " - "
};

std::optional<SyntaxMessage> split_syntax_message(std::string_view message) {
    static constexpr std::string_view place_opening = " at line ";
    static constexpr std::string_view what_opening = " - ";
    const std::size_t place = message.find(place_opening);
    const std::size_t detail = message.find(": ", place);
    const std::size_t what = message.find(what_opening, detail);
    if (place == std::string::npos || detail == std::string::npos || what == std::string::npos) {
        return std::nullopt;
    }
    return SyntaxMessage{message.substr(0, place), message.substr(detail, what - detail),
                         message.substr(what + what_opening.size())};
}

/// Takes a read's events and keeps only the library's error, if any.
class ErrorOnly {
public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(JsonValue::number_integer_t) { return true; }
    bool number_unsigned(JsonValue::number_unsigned_t) { return true; }
    bool number_float(JsonValue::number_float_t, const JsonValue::string_t&) { return true; }
    bool string(JsonValue::string_t&) { return true; }
    bool binary(JsonValue::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(JsonValue::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        // An error that quotes the bytes, which may be long, is of no use.
        const std::string_view what = e.what();
        _error = what.find(QUOTE_OPENING) == std::string_view::npos ? std::string(what) : "";
        return false;
    }
    const std::optional<std::string>& error() const { return _error; }

private:
    std::optional<std::string> _error;
};

/// For a malformed token at `first` in `read` (the bytes the library read)
/// that starts as a value of some kind: when no such value may stand there,
/// the library's error for a well-formed one, from ": syntax error" on
/// ("... - unexpected string literal; expected ']'"); otherwise nothing.
/// What may stand there is what the library expects at the end of the bytes
/// before it, which it read without a fault.
std::optional<std::string> misplaced_value(std::string_view read, std::size_t first) {
    const std::string_view kind = value_token_name(read[first]);
    if (kind.empty()) {
        return std::nullopt;
    }
    ErrorOnly before;
    FeedNotes notes;
    JsonValue::sax_parse(Feed(read, 0, &notes, false), Feed(read, first, &notes, false), &before);
    if (!before.error()) {
        // A whole value stands before it, as the library says of a second
        // well-formed one.
        return ": syntax error while parsing value - unexpected " + std::string(kind) +
               "; expected end of input";
    }
    static constexpr std::string_view at_end = "unexpected end of input; expected ";
    const std::optional<SyntaxMessage> said = split_syntax_message(*before.error());
    if (!said || !said->what.starts_with(at_end)) {
        return std::nullopt;
    }
    const std::string_view expected = said->what.substr(at_end.size());
    if (expected == "'[', '{', or a literal" ||
        (expected == "string literal" && kind == "string literal")) {
        return std::nullopt;
    }
    return std::string(said->detail) + " - unexpected " + std::string(kind) + "; expected " +
           std::string(expected);
}

/// The library's syntax error `message` for `failure` with the place of the
/// fault and the quote taken from `text`, the bytes as written (the library
/// read `read`, the same bytes with big integers masked). The library names
/// the place of the last byte it read, which after a line feed is column 0
/// of the next line, and quotes the bytes of the last tokens up to that
/// byte, which may be the first of a character, and may run back to the
/// start of the bytes.
Fault syntax_error(std::string_view message, const Failure& failure, std::string_view text,
                   std::string_view read) {
    static constexpr std::string_view unexpected = "unexpected ";
    const std::optional<SyntaxMessage> said = split_syntax_message(message);
    // The last byte read: the one that broke a token, or the end. Bytes that
    // start with 0xEF but no byte-order mark break at their first byte: no
    // value starts with the character there (a byte that is not UTF-8 there
    // is named as such).
    const std::size_t broke =
        said && said->what.starts_with("invalid BOM")
            ? 0
            : std::min(failure.at - std::min<std::size_t>(failure.at, 1), text.size());
    if (!said) {
        return {broke, std::string(message)};
    }
    const std::string name(said->name);
    const std::string_view rest = message.substr(said->detail.data() - message.data());
    if (said->what.starts_with(unexpected)) {
        // A well-formed token that cannot stand here: its first byte.
        const std::size_t length = token_length(said->what.substr(unexpected.size()), failure);
        const std::size_t fault = failure.at - std::min(failure.at, length);
        return {fault, name + " at " + place_of(text, fault) + std::string(rest)};
    }
    // A byte that makes a token malformed: the last one read, where the
    // library's quote ends. The quote starts where that of `read` does, and
    // goes on to the end of a character cut.
    const std::size_t last_read = std::min(failure.at, text.size());
    std::size_t end = last_read;
    while (end < text.size() && is_continuation(text[end])) {
        ++end;
    }
    if (failure.quote_start) {
        // A token that cannot stand here is named at its first byte, however
        // it goes on.
        const std::size_t first =
            malformed_token_start(text, said->what, *failure.quote_start, broke);
        if (first < broke) {
            if (const std::optional<std::string> misplaced = misplaced_value(read, first)) {
                return {first, name + " at " + place_of(text, first) + *misplaced};
            }
        }
    }
    std::string error = name + " at " + place_of(text, broke);
    // The quote, which may run for megabytes, bounded.
    const std::size_t quote = rest.find(QUOTE_OPENING);
    const std::size_t quote_end = quote == std::string_view::npos
                                      ? rest.size()
                                      : quote + QUOTE_OPENING.size() + failure.shown_size;
    if (quote_end >= rest.size() || rest[quote_end] != '\'') {
        return {broke, error + std::string(rest)};
    }
    error += rest.substr(0, quote + QUOTE_OPENING.size());
    error += failure.quote_start
                 ? bounded_quote(text.substr(*failure.quote_start, end - *failure.quote_start),
                                 Keep::End)
                 : bounded_quote(failure.shown, Keep::End);
    error += rest.substr(quote_end);
    return {broke, error};
}

/// The library's number overflow `message` for `failure`, which names no
/// place, with the place and the bytes of the number in `text`.
Fault overflow_error(std::string_view message, const Failure& failure, std::string_view text) {
    // "<name> number overflow parsing '<number>'".
    const std::size_t name_end = message.find("] ");
    const std::size_t start = failure.at - std::min(failure.at, failure.shown_size);
    return {start,
            std::string(message.substr(0, name_end == std::string::npos ? 0 : name_end + 2)) +
                "number overflow at " + place_of(text, start) + ": '" +
                bounded_quote(text.substr(start, failure.shown_size), Keep::Beginning) + "'"};
}

/// Key comparisons made on this thread (see strict_json_key_comparisons).
thread_local std::uint64_t key_comparisons = 0;

bool same_key(std::string_view a, std::string_view b) {
    ++key_comparisons;
    return a == b;
}

/// The members of a large object while it is read, in order: keys that can
/// move, in blocks that stay where they are (an object's own keys are
/// constant, and a growing object copies every member, values and all, each
/// time it grows).
using Members = std::deque<std::pair<std::string, JsonValue>>;

/// The members of an object being read, found by key: a table of their
/// places by a hash of their keys, grown as the object grows, so that
/// finding a key costs the same in an object of any size.
class MemberIndex {
public:
    static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

    /// Seeded anew in each process: keys a peer made to share one hash
    /// here would not share it there.
    static std::size_t hash(std::string_view key) {
        return qHash(QByteArrayView(key.data(), static_cast<qsizetype>(key.size())),
                     QHashSeed::globalSeed());
    }

    /// The place in `members` of the one with the key `key` (of hash
    /// `hash`), or NONE.
    std::size_t find(const Members& members, std::string_view key, std::size_t hash) const {
        if (_slots.empty()) {
            return NONE;
        }
        for (std::size_t i = hash & (_slots.size() - 1);; i = (i + 1) & (_slots.size() - 1)) {
            const Slot& slot = _slots[i];
            if (slot.place == 0) {
                return NONE;
            }
            if (slot.hash == static_cast<std::uint32_t>(hash) &&
                same_key(members[slot.place - 1].first, key)) {
                return slot.place - 1;
            }
        }
    }

    /// Notes the member at `place` (its key of hash `hash`), which is new.
    void add(std::size_t place, std::size_t hash) {
        if ((_used + 1) * 4 > _slots.size() * 3) {
            std::vector<Slot> old(std::max<std::size_t>(16, _slots.size() * 2));
            old.swap(_slots);
            for (const Slot& slot : old) {
                if (slot.place != 0) {
                    put(slot);
                }
            }
        }
        put(Slot{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(place + 1)});
        ++_used;
    }

private:
    struct Slot {
        std::uint32_t hash = 0;  ///< the low bits of the key's hash
        std::uint32_t place = 0; ///< the member's place + 1; 0: free
    };
    void put(const Slot& slot) {
        std::size_t i = slot.hash & (_slots.size() - 1);
        while (_slots[i].place != 0) {
            i = (i + 1) & (_slots.size() - 1);
        }
        _slots[i] = slot;
    }
    std::vector<Slot> _slots; ///< a power of two of them, at most three quarters used
    std::size_t _used = 0;
};

/// Builds a value from a read's events as the library's own builder does:
/// members in the order of their keys' first appearance, and a key that
/// comes again in the same object gives that member the later value, in the
/// earlier one's place. Unlike the library's, which searches each key among
/// all earlier ones, it gathers the members of an object of more than a few
/// aside, finds their keys through a MemberIndex, and moves them into the
/// object once it ends, so that an object costs time in proportion to its
/// size.
class ValueBuilder {
public:
    explicit ValueBuilder(JsonValue& root) : _root(root) {}

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(JsonValue::number_integer_t v) { return add(v); }
    bool number_unsigned(JsonValue::number_unsigned_t v) { return add(v); }
    bool number_float(JsonValue::number_float_t v, const JsonValue::string_t&) { return add(v); }
    bool string(JsonValue::string_t& v) { return add(v); }
    bool binary(JsonValue::binary_t& v) { return add(std::move(v)); }
    bool start_object(std::size_t) {
        _open.push_back({place(JsonValue::value_t::object), nullptr});
        return true;
    }
    bool key(JsonValue::string_t& k) {
        Open& open = _open.back();
        auto& object = own_members(*open.value);
        // A few members are searched in turn, in the object itself.
        constexpr std::size_t FEW = 8;
        if (!open.many && object.size() < FEW) {
            for (auto& member : object) {
                if (same_key(member.first, k)) {
                    _member = &member.second;
                    return true;
                }
            }
            object.emplace_back(k, nullptr);
            _member = &object.back().second;
            return true;
        }
        // More are gathered aside, with an index of their keys.
        if (!open.many) {
            open.many = std::make_unique<Many>();
            for (auto& member : object) {
                open.many->index.add(open.many->members.size(), MemberIndex::hash(member.first));
                open.many->members.emplace_back(member.first, std::move(member.second));
            }
            object.clear();
        }
        Members& members = open.many->members;
        const std::size_t hash = MemberIndex::hash(k);
        std::size_t found = open.many->index.find(members, k, hash);
        if (found == MemberIndex::NONE) {
            found = members.size();
            members.emplace_back(k, nullptr);
            open.many->index.add(found, hash);
        }
        _member = &members[found].second;
        return true;
    }
    bool end_object() {
        Open& open = _open.back();
        if (open.many) {
            auto& object = own_members(*open.value);
            object.reserve(open.many->members.size());
            for (auto& [key, value] : open.many->members) {
                object.emplace_back(std::move(key), std::move(value));
            }
        }
        _open.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        _open.push_back({place(JsonValue::value_t::array), nullptr});
        return true;
    }
    bool end_array() {
        _open.pop_back();
        return true;
    }

private:
    template <class Value>
    bool add(Value&& v) {
        place(std::forward<Value>(v));
        return true;
    }
    /// Puts `v` where the next value goes and returns where it stands.
    template <class Value>
    JsonValue* place(Value&& v) {
        if (_open.empty()) {
            _root = JsonValue(std::forward<Value>(v));
            return &_root;
        }
        if (JsonValue& container = *_open.back().value; container.is_array()) {
            auto& elements = *container.get_ptr<JsonValue::array_t*>();
            elements.emplace_back(std::forward<Value>(v));
            return &elements.back();
        }
        *_member = JsonValue(std::forward<Value>(v));
        return _member;
    }
    /// The members of a large object, read so far, and their index.
    struct Many {
        Members members;
        MemberIndex index;
    };
    /// An array or object being read.
    struct Open {
        JsonValue* value;
        std::unique_ptr<Many> many; ///< an object's, once it has more than a few members
    };
    static JsonValue::object_t::Container& own_members(JsonValue& object) {
        return *object.get_ptr<JsonValue::object_t*>();
    }
    JsonValue& _root;
    std::vector<Open> _open;
    JsonValue* _member = nullptr; ///< where the value of the last key goes
};

/// Builds the value as the library's own reader does, with the nesting
/// bounded and, on request, an integer literal too large for 64 bits kept as
/// its digits (a binary value of BIG_INTEGER_SUBTYPE). The library's reader
/// with a callback cannot serve for the bound: after each object it searches
/// the enclosing array from its start, so a list of n objects takes n² steps.
class BoundedReader {
public:
    /// `read`: the bytes read, handed on by a Feed (`as_is`: unchanged);
    /// `masked`: with `keep_big_integers`, the integer literals that stand
    /// masked in them, in order (see mask_big_integers).
    BoundedReader(JsonValue& result, std::string_view read, bool as_is, int max_depth,
                  bool keep_big_integers, const std::vector<MaskedInteger>& masked)
        : _builder(result), _read(read), _as_is(as_is), _max_depth(max_depth),
          _keep_big_integers(keep_big_integers), _masked(masked) {}

    /// Reads the bytes: throws the library's exception or TooDeep.
    void read() {
        JsonValue::sax_parse(Feed(_read, 0, &_notes, _as_is),
                             Feed(_read, _read.size(), &_notes, _as_is), this);
    }

    bool null() { return check() && _builder.null(); }
    bool boolean(bool v) { return check() && _builder.boolean(v); }
    bool number_integer(JsonValue::number_integer_t v) {
        ++_numbers;
        return check() && _builder.number_integer(v);
    }
    bool number_unsigned(JsonValue::number_unsigned_t v) {
        ++_numbers;
        return check() && _builder.number_unsigned(v);
    }
    bool number_float(JsonValue::number_float_t v, const JsonValue::string_t& raw) {
        const std::size_t ordinal = _numbers++;
        check();
        if (!_keep_big_integers) {
            return _builder.number_float(v, raw);
        }
        if (_next_masked < _masked.size() && _masked[_next_masked].ordinal == ordinal) {
            return big_integer(_masked[_next_masked++].digits);
        }
        // An integer that got here is beyond 64 bits, read as written.
        if (raw.find_first_of(".eE") == JsonValue::string_t::npos) {
            return big_integer(raw);
        }
        return _builder.number_float(v, raw);
    }
    bool string(JsonValue::string_t& v) { return check() && _builder.string(v); }
    bool binary(JsonValue::binary_t& v) { return check() && _builder.binary(v); }
    bool start_object(std::size_t n) {
        open_container();
        return _builder.start_object(n);
    }
    bool key(JsonValue::string_t& k) { return check() && _builder.key(k); }
    bool end_object() {
        --_open;
        return _builder.end_object();
    }
    bool start_array(std::size_t n) {
        open_container();
        return _builder.start_array(n);
    }
    bool end_array() {
        --_open;
        return _builder.end_array();
    }
    /// Notes what the library saw of the failure and passes its own
    /// exception on as its own type.
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        // The library counts the bytes handed on; the failure counts those
        // read up to the last one handed on (not the rest of its run).
        _failure = Failure{at == 0 ? 0 : _notes.offset(at - 1) + 1,
                           token.size(),
                           quote_start(_read, _notes, _as_is, at, token),
                           {}};
        if (!_failure->quote_start && _as_is) {
            _failure->shown = token;
        }
        throw e;
    }
    /// The failure the library reported, if any.
    const std::optional<Failure>& failure() const { return _failure; }

private:
    bool big_integer(const std::string& text) {
        JsonValue::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()),
                                   BIG_INTEGER_SUBTYPE);
        return _builder.binary(digits);
    }
    void open_container() {
        ++_open;
        check();
        ++_containers;
    }
    /// At most `max_depth` containers open at once, and nothing inside more.
    bool check() const {
        if (_open > _max_depth) {
            throw TooDeep{_containers};
        }
        return true;
    }
    ValueBuilder _builder;
    std::string_view _read;
    bool _as_is;
    FeedNotes _notes;
    int _max_depth;
    bool _keep_big_integers;
    const std::vector<MaskedInteger>& _masked;
    std::size_t _next_masked = 0;
    std::size_t _numbers = 0;    ///< number literals read so far
    std::size_t _containers = 0; ///< arrays and objects opened so far
    int _open = 0;
    std::optional<Failure> _failure;
};
} // namespace

std::uint64_t strict_json_key_comparisons() {
    return key_comparisons;
}

std::optional<JsonValue> parse_strict_json(QByteArrayView bytes, int max_depth, std::string* error,
                                           bool keep_big_integers) {
    const auto fail = [error](std::string what) -> std::optional<JsonValue> {
        if (error) {
            // Whatever the library quoted, the text is UTF-8 (it holds no
            // control characters: they are quoted as <U+XXXX>).
            *error = first_invalid_utf8(what, what.size(), false) == std::string::npos
                         ? std::move(what)
                         : quoted_form(what);
        }
        return std::nullopt;
    };
    const std::string_view text(bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        return fail("UTF-8 byte-order mark at " + place_of(text, 0));
    }
    try {
        JsonValue result;
        std::string masked;
        std::vector<MaskedInteger> integers;
        if (keep_big_integers) {
            integers = mask_big_integers(text, masked);
        }
        // The bytes the library reads: the text, or the text with big
        // integers masked (every byte at its place).
        const std::string_view read = masked.empty() ? text : std::string_view(masked);
        std::optional<Fault> fault;
        // White space is handed on as spaces, and as it is only where the
        // library's quote of the bytes then does not match them.
        for (const bool as_is : {false, true}) {
            BoundedReader reader(result, read, as_is, max_depth, keep_big_integers, integers);
            try {
                reader.read();
            } catch (const JsonValue::exception& e) {
                const std::optional<Failure>& failure = reader.failure();
                const std::string_view what = e.what();
                if (failure && !failure->quote_start && !as_is &&
                    what.find(QUOTE_OPENING) != std::string_view::npos) {
                    result = JsonValue();
                    continue;
                }
                if (failure) {
                    fault = e.id == 406 ? overflow_error(what, *failure, text)
                                        : syntax_error(what, *failure, text, read);
                } else {
                    fault = Fault{text.size(), std::string(what)};
                }
            } catch (const TooDeep& e) {
                // Masking changes no string and no container.
                const std::size_t at = container_start(text, e.ordinal);
                fault = Fault{at, "Nesting deeper than " + std::to_string(max_depth) +
                                      " levels at " + place_of(text, at)};
            }
            break;
        }
        // Bytes that are not UTF-8, and a NUL byte (which the library's
        // reader takes for the end of the input outside a string), count
        // where no fault of the grammar comes before them.
        const std::size_t checked = fault ? std::min(fault->at + 1, text.size()) : text.size();
        if (const std::size_t bad = first_invalid_utf8(text, checked, true);
            bad != std::string_view::npos) {
            if (text[bad] == '\0') {
                return fail("NUL byte at " + place_of(text, bad));
            }
            // The bytes up to the next character (at most one sequence's
            // length), shown as escapes.
            std::size_t end = bad + 1;
            char32_t code_point = 0;
            while (end < text.size() && end - bad < 4 &&
                   utf8_sequence_at(text, end, code_point) == 0) {
                ++end;
            }
            return fail("Not valid UTF-8 at " + place_of(text, bad) + ": '" +
                        quoted_form(text.substr(bad, end - bad)) + "'");
        }
        if (fault) {
            return fail(std::move(fault->error));
        }
        return result;
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    }
}

} // namespace spotwarden::core
