/*
 * Builds sDateTime values from the local clock and formats and tests them; Now copies the fields
 * of localtime_r into an RTCTime and assigns it.
 */
#include "platform/datetime.h"

#include <ctime>

namespace VORN {

sDateTime sDateTime::Now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    RTCTime t;
    t.second = static_cast<uint8_t>(tm.tm_sec);
    t.minute = static_cast<uint8_t>(tm.tm_min);
    t.hour = static_cast<uint8_t>(tm.tm_hour);
    t.day = static_cast<uint8_t>(tm.tm_mday);
    // tm_mon counts from 0 and tm_year from 1900, so both are shifted to calendar numbers: tm_mon
    // 0 becomes month 1.
    t.month = static_cast<uint8_t>(tm.tm_mon + 1);
    t.weekday = static_cast<uint8_t>(tm.tm_wday);
    t.year = static_cast<uint16_t>(tm.tm_year + 1900);
    sDateTime d;
    d = t;
    return d;
}

u_string sDateTime::GetDateTimeString() const {
    u_string s;
    s.printf("%04u-%02u-%02u %02u:%02u:%02u", unsigned{t_.year}, unsigned{t_.month}, unsigned{t_.day},
             unsigned{t_.hour}, unsigned{t_.minute}, unsigned{t_.second});
    return s;
}

bool sDateTime::IsZero() const {
    // The weekday is left out, so a value differing from zero only in its weekday still counts as
    // zero.
    return t_.year == 0 && t_.month == 0 && t_.day == 0 && t_.hour == 0 && t_.minute == 0 && t_.second == 0;
}

}  // namespace VORN
