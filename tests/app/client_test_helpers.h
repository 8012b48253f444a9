#pragma once
// Small readers shared by the tests that drive the whole client against the
// test tracking server: a field of a message the server received, and a
// colour comparison with a tolerance for grabbed pixels.

#include "core/loose.h"

#include <QColor>
#include <QString>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace spotwarden::testing {

/// The text of `key` in the message `m`, or an empty text when it is absent.
inline QString text_field(const core::JsonValue& m, const char* key) {
    const auto it = m.find(key);
    return it == m.end() ? QString() : core::text_of(*it);
}

/// The number of `key` in the message `m`, or NaN when it is absent or not
/// a number.
inline double number_field(const core::JsonValue& m, const char* key) {
    const auto it = m.find(key);
    return it == m.end() ? NAN : core::to_float(*it).value_or(NAN);
}

/// True when each channel of `a` and `b` differs by at most `tolerance`.
inline bool near_color(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace spotwarden::testing
