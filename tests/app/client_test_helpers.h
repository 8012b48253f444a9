#pragma once
// Small helpers shared by the tests that drive the whole client against the
// test tracking server: the readers of a field of a message the server
// received, and a colour comparison with a tolerance for grabbed pixels.

#include "support/message_fields.h"

#include <QColor>

#include <cstdlib>

namespace spotwarden::testing {

/// True when each channel of `a` and `b` differs by at most `tolerance`.
inline bool near_color(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace spotwarden::testing
