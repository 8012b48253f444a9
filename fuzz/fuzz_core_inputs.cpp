// Feeds arbitrary bytes to the calibration, fixture and mask components, the
// way a host hands them data from a project or a file:
//   - as a fixture file: read it, write what it holds with both writers and
//     read that back (it must be the same definitions; the ASCII writer's
//     text must be 7-bit), and label every definition; read it as a copy
//     does, keeping the digits of integers beyond 64 bits, and write that: it
//     must read back to what the plain reader gives; where both refuse the
//     bytes, their errors must be alike (unless the plain reader stopped at
//     an integer the other keeps), UTF-8, a short line, and name a place in
//     the bytes no later than the first fault a plain scan finds;
//   - as JSON: a calibration object (every transform must map points into
//     0..1, unless it falls back to its first target, and survive its JSON
//     form) and a mask list (every attenuation must lie in 0..1).
// The modules' own error types are expected; anything else escaping is a
// finding.

#include "core/calibration_math.h"
#include "core/fixture_catalog.h"
#include "core/intensity_masks.h"
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/logger.h"
#include "core/utf8.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QString>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace spotwarden;
using core::JsonValue;

namespace {

/// Deepest nesting handed to the components: a host's JSON reader bounds it
/// too (the components themselves are not recursive over the data).
constexpr int kMaxDepth = 200;

std::string g_scratch_dir;
QString g_fixture_path;

void remove_scratch() {
    QFile::remove(g_fixture_path);
    ::rmdir(g_scratch_dir.c_str());
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

class NullSink : public logging::Sink {
public:
    NullSink() : logging::Sink("%(message)s", "", logging::Level::Critical) {}
    void write(const std::string&) override {}
};

bool unit_range(double v) {
    return v >= 0.0 && v <= 1.0;
}

/// The number at `pos` in `text` (0 when there is none), and where it ends.
std::size_t number_at(std::string_view text, std::size_t& pos) {
    std::size_t value = 0;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<std::size_t>(text[pos] - '0');
        ++pos;
    }
    return pos == start ? 0 : value;
}

/// The most bytes a strict reader's error takes: it quotes at most 512
/// bytes of the input, and the rest of the line is short.
constexpr std::size_t kMaxErrorBytes = 800;

/// The length of the well-formed UTF-8 sequence at `pos` (by Unicode's table
/// of well-formed byte sequences), or 0 when none starts there.
std::size_t utf8_length(std::string_view bytes, std::size_t pos) {
    struct Form {
        unsigned first_lo, first_hi, second_lo, second_hi;
        std::size_t length;
    };
    static constexpr Form forms[] = {{0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
                                     {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3},
                                     {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
                                     {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4}};
    const auto byte = [&](std::size_t i) { return unsigned(static_cast<unsigned char>(bytes[i])); };
    if (byte(pos) < 0x80) {
        return 1;
    }
    for (const Form& f : forms) {
        if (byte(pos) < f.first_lo || byte(pos) > f.first_hi) {
            continue;
        }
        if (bytes.size() - pos < f.length || byte(pos + 1) < f.second_lo ||
            byte(pos + 1) > f.second_hi) {
            return 0;
        }
        for (std::size_t i = 2; i < f.length; ++i) {
            if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) {
                return 0;
            }
        }
        return f.length;
    }
    return 0;
}

/// The offset of a byte that is a fault on its face, found without a JSON
/// reader: a NUL byte, a byte that starts no well-formed UTF-8 sequence, in
/// a string a control character or a backslash before a byte no escape
/// starts with, outside strings a byte that no token and no white space
/// holds; the size of the bytes when there is none. The first fault of the
/// bytes lies there or before (strings are told apart correctly up to the
/// first fault).
std::size_t plain_fault(std::string_view bytes) {
    static constexpr std::string_view outside = " \t\r\n[]{}:,-+.0123456789eEtrufalsn";
    static constexpr std::string_view escapes = "\"\\/bfnrtu";
    bool in_string = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const char c = bytes[pos];
        const std::size_t length = utf8_length(bytes, pos);
        if (c == '\0' || length == 0) {
            return pos;
        }
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            } else if (outside.find(c) == std::string_view::npos) {
                return pos;
            }
            ++pos;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            return pos;
        }
        if (c == '\\') {
            if (pos + 1 < bytes.size() && escapes.find(bytes[pos + 1]) == std::string_view::npos) {
                return pos + 1;
            }
            pos += 2;
            continue;
        }
        in_string = c != '"';
        pos += length;
    }
    return bytes.size();
}

/// Checks a strict reader's error for `bytes`: valid UTF-8, at most
/// kMaxErrorBytes, and (running out of memory aside) its first place "at
/// line L, column C" lies in the bytes (L from 1 to one more than their line
/// feeds, C from 1 to one past the end of line L) and not after the fault
/// plain_fault finds.
void check_error_text(const std::string& error, std::string_view bytes) {
    if (core::drop_invalid_utf8(error) != error) {
        fail("a strict reader's error is not UTF-8");
    }
    if (error.size() > kMaxErrorBytes) {
        fail("a strict reader's error is too long");
    }
    if (error == "Out of memory") {
        return;
    }
    static constexpr std::string_view line_at = " at line ";
    static constexpr std::string_view column_at = ", column ";
    const std::string_view text(error);
    std::size_t pos = text.find(line_at);
    if (pos == std::string_view::npos) {
        fail("a strict reader's error names no place");
    }
    pos += line_at.size();
    const std::size_t line = number_at(text, pos);
    if (text.substr(pos, column_at.size()) != column_at) {
        fail("a strict reader's error names no column");
    }
    pos += column_at.size();
    const std::size_t column = number_at(text, pos);
    if (line < 1 || column < 1) {
        fail("a strict reader's error names line or column 0");
    }
    std::size_t line_start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        line_start = bytes.find('\n', line_start);
        if (line_start == std::string_view::npos) {
            fail("a strict reader's error names a line past the end");
        }
        ++line_start;
    }
    const std::size_t line_end = std::min(bytes.find('\n', line_start), bytes.size());
    if (column > line_end - line_start + 1) {
        fail("a strict reader's error names a column past the end of its line");
    }
    if (line_start + column - 1 > plain_fault(bytes)) {
        fail("a strict reader's error names a place after a plain fault");
    }
}

/// Whether a plain strict read stopped at an integer beyond the float range
/// (the mode that keeps big integers reads on past it).
bool stopped_at_big_integer(const std::string& error) {
    static constexpr std::string_view overflow = "number overflow at ";
    const std::size_t at = error.find(overflow);
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t quote = error.find(": '", at);
    return quote != std::string::npos && error.find_first_of(".eE", quote) == std::string::npos;
}

void fuzz_fixture_file(const std::uint8_t* data, std::size_t size) {
    {
        QFile f(g_fixture_path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            fail("cannot write the scratch fixture file");
        }
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const JsonValue defs = core::_read_fixture_file(g_fixture_path);
    if (!defs.is_array()) {
        fail("fixture file reader must give a list");
    }
    const JsonValue doc{{"fixtures", defs}};
    for (const bool ascii : {true, false}) {
        core::JsonTextOptions options;
        options.indent = 2;
        options.ensure_ascii = ascii;
        const std::string text = core::json_text(doc, options);
        if (ascii) {
            for (const char c : text) {
                if (static_cast<unsigned char>(c) >= 0x80) {
                    fail("ASCII writer wrote a non-ASCII byte");
                }
            }
        }
        if (!text.empty() && text.back() == '\n') {
            fail("written fixture file ends in a newline");
        }
        const JsonValue back = JsonValue::parse(text, nullptr, false);
        if (back.is_discarded() || back != doc) {
            fail("written fixture file does not read back to the same definitions");
        }
    }
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::string_view bytes_view(bytes.data(), size);
    std::string plain_error;
    std::string kept_error;
    const auto plain = core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &plain_error);
    const auto kept =
        core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &kept_error, true);
    if (plain && !kept) {
        fail("keeping big integers refused bytes that read without it");
    }
    // Where the plain reader got past every integer, both name one fault.
    if (!plain && !kept && !stopped_at_big_integer(plain_error) && kept_error != plain_error) {
        fail("keeping big integers changed the error text");
    }
    if (!plain) {
        check_error_text(plain_error, bytes_view);
    }
    if (!kept) {
        check_error_text(kept_error, bytes_view);
    }
    if (kept && !plain) {
        // Only an integer beyond the float range reads in one mode alone.
        if (!JsonValue::parse(core::json_text(*kept), nullptr, false).is_discarded()) {
            fail("keeping big integers took bytes that read otherwise");
        }
    }
    if (kept && plain) {
        const JsonValue back = JsonValue::parse(core::json_text(*kept), nullptr, false);
        if (back.is_discarded() || back != *plain) {
            fail("a copy with kept integers does not read back to the same value");
        }
    }
    JsonValue catalog = JsonValue::object();
    for (const auto& d : defs) {
        if (d.is_object() && d.contains("fixture_type_id") && d["fixture_type_id"].is_string() &&
            !d["fixture_type_id"].get_ref<const std::string&>().empty()) {
            catalog[d["fixture_type_id"].get<std::string>()] = d;
        }
    }
    for (auto it = catalog.begin(); it != catalog.end(); ++it) {
        (void)core::fixture_label(catalog, QString::fromStdString(it.key()));
    }
}

void fuzz_calibration(const JsonValue& value) {
    std::map<QString, core::DelaunayTransform> transforms;
    try {
        transforms = core::compute_transforms_from_calib_data(value);
    } catch (const core::CalibrationError&) {
        return;
    }
    static const double probes[][2] = {{0.5, 0.5},  {0.0, 0.0}, {1.0, 1.0},  {0.25, 0.75},
                                       {-3.0, 0.5}, {0.5, 7.0}, {1e9, -1e9}, {NAN, 0.5}};
    for (const auto& [id, tr] : transforms) {
        for (const auto& t : tr.triangles) {
            if (!(t[0] < t[1] && t[1] < t[2]) || t[0] < 0 ||
                static_cast<std::size_t>(t[2]) >= tr.src.size()) {
                fail("triangle is not an ascending triple of point indices");
            }
        }
        if (core::DelaunayTransform::from_json(tr.to_json()) != tr) {
            fail("transform does not survive its JSON form");
        }
        for (const auto& p : probes) {
            // Mapped into 0..1, or (no triangle and no hull edge nearer than
            // infinity, as for a NaN point) the first target as stored.
            const auto r = core::apply_transform(tr, p[0], p[1]);
            const bool first_target = r.pan_norm == tr.dst[0][0] && r.tilt_norm == tr.dst[0][1];
            if (!first_target && (!unit_range(r.pan_norm) || !unit_range(r.tilt_norm))) {
                fail("mapped point outside 0..1");
            }
        }
    }
}

void fuzz_masks(const JsonValue& value) {
    std::vector<core::IntensityMask> masks;
    try {
        masks = core::masks_from_json(value);
    } catch (const core::IntensityMaskError&) {
        return;
    }
    const auto back = core::masks_from_json(core::masks_to_json(masks));
    if (back.size() != masks.size()) {
        fail("masks do not survive their JSON form");
    }
    for (std::size_t i = 0; i < masks.size(); ++i) {
        const auto& m = masks[i];
        const bool finite = !std::isnan(m.cx) && !std::isnan(m.cy) && !std::isnan(m.width) &&
                            !std::isnan(m.height) && !std::isnan(m.rotation);
        if (finite && !(back[i] == m)) {
            fail("mask does not survive its JSON form");
        }
    }
    static const double probes[][2] = {{0.5, 0.5}, {0.0, 1.0}, {0.55, 0.52}, {NAN, 0.5}};
    for (const auto& p : probes) {
        try {
            if (!unit_range(core::compute_mask_attenuation(masks, p[0], p[1]))) {
                fail("attenuation outside 0..1");
            }
        } catch (const core::IntensityMaskError&) {
            // an infinite rotation
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::clear_sinks();
    logging::add_sink(std::make_shared<NullSink>());
    char dir[] = "/tmp/sw-fuzz-core-XXXXXX";
    if (!mkdtemp(dir)) {
        fail("cannot create a scratch directory");
    }
    g_scratch_dir = dir;
    g_fixture_path = QString::fromLocal8Bit(dir) + QStringLiteral("/fixture.json");
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_fixture_file(data, size);

    JsonValue value;
    try {
        const auto limit = [](int depth, JsonValue::parse_event_t event, JsonValue&) {
            if ((event == JsonValue::parse_event_t::object_start ||
                 event == JsonValue::parse_event_t::array_start) &&
                depth >= kMaxDepth) {
                throw std::length_error("too deep");
            }
            return true;
        };
        value = JsonValue::parse(data, data + size, limit);
    } catch (const std::exception&) {
        return 0;
    }
    fuzz_calibration(value);
    fuzz_masks(value);
    return 0;
}
