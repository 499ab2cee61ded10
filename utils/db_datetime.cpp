/*
 * Turns a trimmed database date-time text into an sDateTime by reading fixed-position numeric
 * pieces into an RTCTime.
 */
#include "utils/db_datetime.h"

#include "platform/strutil.h"

namespace VORN {

namespace {

int Piece(const std::string& text, std::size_t at, std::size_t length) {
    int value = utils_atoi(text.substr(at, length).c_str());
    // A negative reading is clamped to 0 before callers narrow it.
    return value < 0 ? 0 : value;
}

}  // namespace

sDateTime ParseDbDateTime(std::string text) {
    utils_trim(text);
    sDateTime result;
    // Lengths 11 to 18 return the default value, so a cut-off time part loses the date too.
    if (text.size() != 10 && text.size() < 19) return result;
    RTCTime t;
    t.year = static_cast<uint16_t>(Piece(text, 0, 4));
    t.month = static_cast<uint8_t>(Piece(text, 5, 2));
    t.day = static_cast<uint8_t>(Piece(text, 8, 2));
    if (text.size() >= 19) {
        t.hour = static_cast<uint8_t>(Piece(text, 11, 2));
        t.minute = static_cast<uint8_t>(Piece(text, 14, 2));
        t.second = static_cast<uint8_t>(Piece(text, 17, 2));
    }
    result = t;
    return result;
}

}  // namespace VORN
