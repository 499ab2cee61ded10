// Strict JSON reading: what passes, what value it gives, and why the rest
// is refused. The outcome of a whole reply in a queue row is checked in
// request_test.cpp; the fuzz target json_reply compares with jsoncpp.

#include <gtest/gtest.h>
#include <json/value.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json_grammar.h"
#include "platform/json_text.h"

namespace {

using VORN::ParseStrictJson;

// Each case is parsed into a value that starts as a non-null 17 and an error that starts as
// "stale", so an accepted case must clear the error to "" and a refused one must leave the value
// null.
TEST(StrictJson, ReadsExactlyTheGrammar) {
    // kJsonMaxDepth nested arrays are the deepest input accepted; overLimit adds one more level,
    // so its opening brackets run from byte 0 to byte kJsonMaxDepth, and the refusal names the
    // bracket at byte kJsonMaxDepth that would go past the limit.
    const std::string atLimit = std::string(VORN::kJsonMaxDepth, '[') + std::string(VORN::kJsonMaxDepth, ']');
    const std::string overLimit = "[" + atLimit + "]";
    struct Case {
        std::string text;
        bool accepted;
        // An accepted case with an empty expected text (atLimit) is only checked for acceptance
        // and an empty error, not for its compact text.
        std::string expected;  // accepted: the value's compact text; refused: the error
    } cases[] = {
        {"0", true, "0"},
        {"-0", true, "0"},
        {" \t\r\n[ ] \n", true, "[]"},
        {"{ \"b\" : [ true , false , null ] , \"a\" : { } }", true, "{\"a\":{},\"b\":[true,false,null]}"},
        {"{\"a\":1,\"a\":2}", true, "{\"a\":2}"},  // the last of a repeated name
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        {std::string("\"a\\u0000b\""), true, "\"a\\u0000b\""},
        {"\"\\u00e7\\u20AC\"", true, "\"\xc3\xa7\xe2\x82\xac\""},
        {"\"\\ud83d\\ude00\"", true, "\"\xf0\x9f\x98\x80\""},
        // Lone surrogates name no character: U+FFFD stands in.
        {"\"\\ud800\"", true, "\"\xef\xbf\xbd\""},
        {"\"\\udc00x\"", true, "\"\xef\xbf\xbdx\""},
        {"\"\\ud800\\u0041\"", true,
         "\"\xef\xbf\xbd"
         "A\""},
        // Bytes of 0x80 and above, and DEL, stand as they are.
        {"\"\xe7\x7f\xff\xc3\xa7\"", true, "\"\xe7\x7f\xff\xc3\xa7\""},
        {"[9223372036854775807,-9223372036854775808]", true, "[9223372036854775807,-9223372036854775808]"},
        {atLimit, true, std::string()},

        {"", false, "value missing at byte 0"},
        {"  ", false, "value missing at byte 2"},
        {"{\"a\":1,}", false, "member name expected at byte 7"},
        {"[1,]", false, "value expected at byte 3"},
        {"[1 2]", false, "',' or ']' expected at byte 3"},
        {"{\"a\" 1}", false, "':' expected at byte 5"},
        {"{1:2}", false, "member name expected at byte 1"},
        {"{'a':1}", false, "member name expected at byte 1"},
        {"01", false, "leading zero in number at byte 1"},
        {"-01", false, "leading zero in number at byte 2"},
        {"1.", false, "digit expected at byte 2"},
        {"1.e5", false, "digit expected at byte 2"},
        {"1e", false, "digit expected at byte 2"},
        {"1e+", false, "digit expected at byte 3"},
        {"-", false, "digit expected at byte 1"},
        {"-a", false, "digit expected at byte 1"},
        {".5", false, "value expected at byte 0"},
        {"+1", false, "value expected at byte 0"},
        {"0x1", false, "text after the value at byte 1"},
        {"NaN", false, "value expected at byte 0"},
        {"-Infinity", false, "digit expected at byte 1"},
        {"tru", false, "unknown word at byte 0"},
        {"nulL", false, "unknown word at byte 0"},
        {"\"abc", false, "string not closed at byte 4"},
        {"\"abc\\", false, "string not closed at byte 5"},
        {"\"a\tb\"", false, "control character in string at byte 2"},
        {"\"a\x1f\"", false, "control character in string at byte 2"},
        {std::string("\"a\0\"", 4), false, "control character in string at byte 2"},
        {"\"\\x\"", false, "unknown escape at byte 2"},
        {"\"\\'\"", false, "unknown escape at byte 2"},
        {"\"\\u12G4\"", false, "four hex digits expected at byte 3"},
        {"\"\\u12\"", false, "four hex digits expected at byte 3"},
        {"\"\\ud800\\u12\"", false, "four hex digits expected at byte 9"},
        {"[\"a\"]x", false, "text after the value at byte 5"},
        {std::string("{}\0", 3), false, "text after the value at byte 2"},
        {"\xef\xbb\xbf{}", false, "value expected at byte 0"},
        {"/**/1", false, "value expected at byte 0"},
        {"1//c", false, "text after the value at byte 1"},
        {"[1/*c*/]", false, "',' or ']' expected at byte 2"},
        {"\f1", false, "value expected at byte 0"},
        {overLimit, false, "nesting too deep at byte " + std::to_string(VORN::kJsonMaxDepth)},
        {std::string(100000, '{'), false, "member name expected at byte 1"},
        {std::string(100000, '['), false, "nesting too deep at byte " + std::to_string(VORN::kJsonMaxDepth)},
    };
    // The 100000-brace case fails at byte 1 because a second '{' is not a member name, so the
    // depth limit is never reached; the 100000-bracket case stops at the depth limit instead.
    for (const auto& c : cases) {
        // Only the first 40 bytes go into the trace, so the long nesting inputs do not flood a
        // failure message.
        SCOPED_TRACE(c.text.substr(0, 40));
        // A non-null starting value shows that a refusal resets the output rather than leaving
        // whatever it held before.
        Json::Value value(17);
        std::string error = "stale";
        const bool ok = ParseStrictJson(c.text.data(), c.text.size(), &value, &error);
        // ASSERT ends the test at the first case whose outcome differs, and prints the parser's
        // error.
        ASSERT_EQ(ok, c.accepted) << error;
        if (ok) {
            EXPECT_EQ(error, "");
            if (!c.expected.empty()) {
                EXPECT_EQ(VORN::JsonText(value), c.expected);
            }
        } else {
            EXPECT_EQ(error, c.expected);
            // The value must be null after any refusal, even one found deep inside a document.
            EXPECT_TRUE(value.isNull());
        }
    }
}

// Numbers keep the kinds jsoncpp gives them, so that every judging of a
// value stays as it was.
TEST(StrictJson, NumbersTakeJsoncppKinds) {
    // Overflowing exponents such as 1e400 are accepted and give an infinite real value rather than
    // an error.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        // The expected kind: integers that fit int64 are intValue, those above INT64_MAX up to
        // UINT64_MAX are uintValue, and anything larger, below INT64_MIN, or with a fraction or
        // exponent is realValue, even when its value is whole, as with "9.0" and "1E2".
        Json::ValueType type;
        // Compared exactly through asDouble, so "0.1" and "-0.5e-1" must round to the same double
        // as the C++ literal does.
        double value;
    } cases[] = {
        {"9223372036854775807", Json::intValue, 9223372036854775807.0},
        {"9223372036854775808", Json::uintValue, 9223372036854775808.0},
        {"18446744073709551615", Json::uintValue, 18446744073709551615.0},
        {"18446744073709551616", Json::realValue, 18446744073709551616.0},
        {"-9223372036854775808", Json::intValue, -9223372036854775808.0},
        {"-9223372036854775809", Json::realValue, -9223372036854775809.0},
        {"9.0", Json::realValue, 9.0},
        {"1E2", Json::realValue, 100.0},
        {"-0.5e-1", Json::realValue, -0.05},
        {"0.1", Json::realValue, 0.1},
        {"1e400", Json::realValue, inf},
        {"-1e400", Json::realValue, -inf},
        {"5e-324", Json::realValue, 5e-324},
        {"1e-400", Json::realValue, 0.0},
        {"0e999999999999", Json::realValue, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value value;
        std::string error;
        // The length is taken from the C string, so the parser gets no terminating NUL to read.
        ASSERT_TRUE(ParseStrictJson(c.text, std::char_traits<char>::length(c.text), &value, &error)) << error;
        EXPECT_EQ(value.type(), c.type);
        EXPECT_EQ(value.asDouble(), c.value);
    }
}

// Every value knows where its text stands, as jsoncpp's reader tells it: a
// number can be judged on its own token.
TEST(StrictJson, ValuesCarryTheOffsetsOfTheirText) {
    // The leading and trailing spaces and the unnormalised number spellings ("90e-1", "-0.50")
    // test that offsets point at the raw text rather than at a rewritten value.
    const std::string text = " {\"ret\" : 90e-1 ,\"a\":[ -0.50 ,\"x\\\"\",{}],\"n\":null} ";
    Json::Value value;
    std::string error;
    ASSERT_TRUE(ParseStrictJson(text.data(), text.size(), &value, &error)) << error;
    // The token of a value is the text from getOffsetStart up to getOffsetLimit, limit exclusive.
    const auto token = [&](const Json::Value& v) {
        return text.substr(static_cast<std::size_t>(v.getOffsetStart()),
                           static_cast<std::size_t>(v.getOffsetLimit() - v.getOffsetStart()));
    };
    // The root's span covers the object alone, without the surrounding whitespace: bytes 1 to
    // size-2.
    EXPECT_EQ(token(value), text.substr(1, text.size() - 2));
    EXPECT_EQ(token(value["ret"]), "90e-1");
    EXPECT_EQ(token(value["a"]), "[ -0.50 ,\"x\\\"\",{}]");
    EXPECT_EQ(token(value["a"][0]), "-0.50");
    // A string's span includes its quotes and the escape exactly as written, not the decoded
    // character.
    EXPECT_EQ(token(value["a"][1]), "\"x\\\"\"");
    EXPECT_EQ(token(value["a"][2]), "{}");
    EXPECT_EQ(token(value["n"]), "null");
}

}  // namespace
