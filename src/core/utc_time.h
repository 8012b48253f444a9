#pragma once
// The one text form of a UTC time that the program writes (the session
// marker, the update state): ISO 8601 with microseconds, the fraction left
// out when it is zero, and "+00:00".

#include <QString>

#include <chrono>

namespace spotwarden::core {

/// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" of `when`, cut to whole microseconds.
QString utc_iso_text(std::chrono::system_clock::time_point when);

} // namespace spotwarden::core
