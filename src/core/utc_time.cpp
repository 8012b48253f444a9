/*
 * Turns a time point into ISO 8601 text by splitting it into a calendar day and the time since
 * that day's midnight.
 */
#include "core/utc_time.h"

#include <cstdio>

namespace spotwarden::core {

QString utc_iso_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(when);
    // floor rounds towards the past, so a time before 1970 still has a non-negative time of day:
    // -1 us becomes 23:59:59.999999 on 1969-12-31.
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss hms{us - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                          unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                          int(hms.minutes().count()), int(hms.seconds().count()));
    const auto fraction = hms.subseconds().count();
    if (fraction != 0) {
        n += std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%06lld",
                           static_cast<long long>(fraction));
    }
    return QString::fromLatin1(buf, n) + QStringLiteral("+00:00");
}

} // namespace spotwarden::core
