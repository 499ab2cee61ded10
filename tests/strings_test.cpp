/*
 * Checks the platform string helpers: u_string's UTF-8 detection, decoding to Latin-1 and encoding
 * back, its formatting, truncation and case-insensitive matching; the C-string helpers that parse,
 * print, trim, lowercase and replace; and the text form of a date-time. Each test is either a
 * table of inputs with expected outputs or a short run of calls checked by value.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "platform/datetime.h"
#include "platform/strutil.h"
#include "platform/u_string.h"

namespace {

// Each case gives what is_utf8 should report and the bytes expected after Utf8Decode; per the
// table, input that is not valid UTF-8 comes back byte for byte unchanged.
TEST(UString, Utf8DetectionAndDecoding) {
    struct Case {
        const char* in;
        bool utf8;
        const char* latin1;  // after Utf8Decode
    } cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"Jo\xc3\xa3o", true, "Jo\xe3o"},
        {"\xc3\x81gua \xc3\xa7", true, "\xc1gua \xe7"},
        {"Jo\xe3o", false, "Jo\xe3o"},                    // already Latin-1
        {"\xe2\x82\xac 5", true, "? 5"},                  // the euro sign has no Latin-1 form
        {"\xf0\x9f\x98\x80!", true, "?!"},                // emoji, 4 bytes
        {"\xc0\xaf", false, "\xc0\xaf"},                  // overlong '/'
        {"\xed\xa0\x80", false, "\xed\xa0\x80"},          // surrogate
        {"\xc3", false, "\xc3"},                          // cut sequence
        {"\xf4\x90\x80\x80", false, "\xf4\x90\x80\x80"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        u_string s(c.in);
        EXPECT_EQ(s.is_utf8(), c.utf8) << c.in;
        // Only a character Latin-1 cannot hold turns into '?' (no input
        // holds a '?' of its own).
        const bool whole = std::strchr(c.latin1, '?') == nullptr;
        EXPECT_EQ(s.Utf8Decode(), whole) << c.in;
        EXPECT_EQ(s.str(), std::string(c.latin1)) << c.in;
    }
}

TEST(UString, Latin1ToUtf8AndBack) {
    std::string every;
    // Bytes 1 to 255, so every Latin-1 value except 0 is round-tripped.
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    u_string utf8(u_string(every).Utf8Encoded());
    EXPECT_TRUE(utf8.is_utf8());
    // 255 bytes, of which the 128 from 0x80 to 0xFF take two bytes each: 255 + 128 = 383.
    EXPECT_EQ(utf8.length(), every.size() + 128);  // two bytes from 0x80 on
    EXPECT_EQ(u_string("Jo\xe3o").Utf8Encoded(), "Jo\xc3\xa3o");
    EXPECT_TRUE(utf8.Utf8Decode());
    EXPECT_EQ(utf8.str(), every);
}

TEST(UString, FormattingLengthAndCase) {
    u_string s;
    EXPECT_TRUE(s.printf("Convite digital [%06d]", 42));
    EXPECT_EQ(s.str(), "Convite digital [000042]");
    std::string big(5000, 'x');
    EXPECT_TRUE(s.printf("%s|%d", big.c_str(), 7));
    // 5000 'x' plus '|' plus '7'.
    EXPECT_EQ(s.length(), 5002u);

    u_string t(
        "ab\xe7"
        "d");
    t.truncate(3);
    EXPECT_EQ(t.str(), "ab\xe7");
    // Truncating to more than the current length leaves the string as it is.
    t.truncate(10);
    EXPECT_EQ(t.length(), 3u);

    u_string file("FOTO.PNG");
    EXPECT_TRUE(file.ContainsIgnoreCase(".png"));
    EXPECT_FALSE(file.ContainsIgnoreCase(".jpg"));
    EXPECT_TRUE(u_string("StatusMsg").CompareIgnoreCase("statusmsg"));
    EXPECT_FALSE(u_string("status").CompareIgnoreCase("statusmsg"));

    u_string n;
    n = -17;
    EXPECT_EQ(n.str(), "-17");
    u_string nul(static_cast<const char*>(nullptr));
    EXPECT_TRUE(nul.empty());
}

// Parsing stops at the first non-digit, a leading space or a bare sign gives 0, and values beyond
// int clamp to INT_MAX or INT_MIN.
TEST(StrUtil, AtoiTable) {
    struct Case {
        const char* in;
        int out;
    } cases[] = {
        {"42", 42},
        {"+7", 7},
        {"-13abc", -13},
        {"t", 0},
        {" 7", 0},
        {"", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999", INT_MIN},
        {"99999999999999999999", INT_MAX},
        {"12.9", 12},
        {"-", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(utils_atoi(c.in), c.out) << c.in;
    EXPECT_EQ(utils_atoi(nullptr), 0);
}

TEST(StrUtil, ItoaTrimLowerReplace) {
    char buf[40];
    EXPECT_STREQ(utils_itoa(0, buf, 10), "0");
    // Written as -2147483647 - 1 so that the expression stays an int.
    EXPECT_STREQ(utils_itoa(-2147483647 - 1, buf, 10), "-2147483648");
    EXPECT_STREQ(utils_itoa(255, buf, 16), "ff");

    std::string s = " \t x y \r\n";
    utils_trim(s);
    EXPECT_EQ(s, "x y");
    char c[] = "  StatusMSG  ";
    utils_strlower(c);
    u_trim2(c);
    EXPECT_STREQ(c, "statusmsg");

    char q[] = "O'Brien's'";
    // The return value counts the replaced characters: three quotes here.
    EXPECT_EQ(utils_replace(q, '\'', ' ', std::strlen(q)), 3u);
    EXPECT_STREQ(q, "O Brien s ");
    char partial[] = "a'b'c";
    // The last argument bounds the scan to the first 2 bytes, so the second quote stays.
    utils_replace(partial, '\'', ' ', 2);
    EXPECT_STREQ(partial, "a b'c");
}

TEST(DateTime, TextForm) {
    RTCTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 14;
    t.minute = 7;
    t.second = 9;
    VORN::sDateTime d;
    // A default-constructed sDateTime prints as all zeros.
    EXPECT_EQ(d.GetDateTimeString().str(), "0000-00-00 00:00:00");
    d = t;
    EXPECT_EQ(d.GetDateTimeString().str(), "2024-03-05 14:07:09");
}

}  // namespace
