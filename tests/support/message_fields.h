#pragma once
// Readers of one field of a control message, for test peers and tests that
// check what a peer received: absent fields give an empty text or NaN.

#include "core/loose.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cmath>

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

} // namespace spotwarden::testing
