#pragma once
// Calendar record and date-time value of the utility library.

#include <cstdint>

#include "platform/u_string.h"

struct RTCTime {
    uint8_t second = 0;
    uint8_t minute = 0;
    uint8_t hour = 0;
    uint8_t day = 0;
    uint8_t month = 0;
    uint8_t weekday = 0;
    uint16_t year = 0;
};

namespace VORN {

class sDateTime {
public:
    // The all-zero value; it also stands for "no value".
    sDateTime() = default;
    sDateTime& operator=(const RTCTime& t) {
        t_ = t;
        return *this;
    }

    // The current local time.
    static sDateTime Now();

    // "YYYY-MM-DD HH:MM:SS"; the all-zero value gives "0000-00-00 00:00:00".
    u_string GetDateTimeString() const;

    const RTCTime& Fields() const { return t_; }
    bool IsZero() const;

private:
    RTCTime t_;
};

}  // namespace VORN
