#pragma once
// What data-driven tests of JSON values share: JsonValue as a Qt Test column
// type, and the non-finite doubles the wire and the loose readers must bear.

#include "core/loose.h"

#include <QMetaType>

#include <limits>
#include <nlohmann/json.hpp>

Q_DECLARE_METATYPE(spotwarden::core::JsonValue)

namespace spotwarden::testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

} // namespace spotwarden::testing
