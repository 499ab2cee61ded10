// Reading of date-time texts as the database sends them: any bytes are read
// without fault, and every ISO date-time the server can send (with or
// without fractions of a second and a time zone, or a date alone) reads as
// exactly its fields.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "utils/db_datetime.h"

namespace {

// Takes the next byte of the input (0 when it is used up).
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    unsigned Next() { return at < size ? data[at++] : 0; }
    unsigned Range(unsigned lo, unsigned hi) { return lo + (Next() * 256 + Next()) % (hi - lo + 1); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzzsupport::Require;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Any bytes: the sanitizers judge the reading.
    const VORN::sDateTime any = VORN::ParseDbDateTime(bytes);
    Require(any.GetDateTimeString().length() == 19 || any.Fields().year > 9999,
            "any text reads as a date-time that can be written out", fuzzsupport::Escaped(bytes));

    Bytes in{data, size};
    RTCTime t;
    t.year = static_cast<std::uint16_t>(in.Range(1, 9999));
    t.month = static_cast<std::uint8_t>(in.Range(1, 12));
    t.day = static_cast<std::uint8_t>(in.Range(1, 28));
    const bool dateOnly = in.Next() % 8 == 0;
    if (!dateOnly) {
        t.hour = static_cast<std::uint8_t>(in.Range(0, 23));
        t.minute = static_cast<std::uint8_t>(in.Range(0, 59));
        t.second = static_cast<std::uint8_t>(in.Range(0, 59));
    }
    static const char* const suffixes[] = {"", ".5", ".123456", "+00", "-03", ".25+05:30", "-09:30", "+14"};
    const char* suffix = dateOnly ? "" : suffixes[in.Next() % 8];
    const std::string pad(in.Next() % 3, ' ');
    char text[64];
    if (dateOnly) {
        std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned(t.year), unsigned(t.month), unsigned(t.day));
    } else {
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u%s", unsigned(t.year), unsigned(t.month),
                      unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second), suffix);
    }
    const std::string sent = pad + text + pad;
    const RTCTime got = VORN::ParseDbDateTime(sent).Fields();
    Require(got.year == t.year && got.month == t.month && got.day == t.day && got.hour == t.hour &&
                got.minute == t.minute && got.second == t.second,
            "an ISO date-time text reads as its fields", sent);
    return 0;
}
