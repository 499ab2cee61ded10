// The request body writer against jsoncpp's compact writer, which wrote
// every body before it: random requests (strings of every byte value,
// numbers at their limits, nested arrays and objects) must come out
// byte for byte the same both ways, also when the photos are handed over
// as bytes and encoded straight into the body, and when a notice document
// is serialised straight into the body as the text of msgtext.

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "messages/request_body.h"
#include "platform/base64.h"
#include "platform/http_client.h"
#include "platform/json_text.h"

namespace {

std::unique_ptr<Json::StreamWriter> JsoncppWriter() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// A value's text as the daemon used to write it (notice documents).
std::string JsoncppText(const Json::Value& value) {
    std::ostringstream out;
    JsoncppWriter()->write(value, &out);
    return out.str();
}

// The body as the daemon used to write it: jsoncpp's compact stream writer
// (UTF-8 re-encoding off) for each key and value of the ordered map.
std::string JsoncppBody(const RequestMap& body) {
    const std::unique_ptr<Json::StreamWriter> writer = JsoncppWriter();
    std::ostringstream out;
    out << '{';
    bool first = true;
    for (const auto& member : body) {
        if (!first) out << ',';
        first = false;
        writer->write(Json::Value(member.first), &out);
        out << ':';
        writer->write(member.second, &out);
    }
    out << '}';
    return out.str();
}

class RandomRequests {
public:
    explicit RandomRequests(unsigned seed) : rng_(seed) {}

    // Mostly plain text, sometimes any byte at all, and the characters
    // that need escaping at either end and in runs.
    std::string Text() {
        static const char kSpecial[] = "\"\\\b\f\n\r\t\x01\x1f\x7f\x80\xe9\xff/";
        const int n = Pick(0, Pick(0, 3) == 0 ? 300 : 20);
        std::string s;
        for (int i = 0; i < n; ++i) {
            switch (Pick(0, 5)) {
                case 0:
                    s += static_cast<char>(Pick(0, 255));
                    break;
                case 1:
                    s += kSpecial[Pick(0, sizeof kSpecial - 2)];
                    break;
                default:
                    s += static_cast<char>(Pick('a', 'z'));
                    break;
            }
        }
        return s;
    }

    Json::Value Value(int depth) {
        switch (Pick(0, depth > 0 ? 9 : 7)) {
            case 0:
                return Json::Value();
            case 1:
                return Json::Value(Pick(0, 1) == 1);
            case 2:
                return Json::Value(Pick(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            case 3: {
                const Json::Int64 limits[] = {std::numeric_limits<Json::Int64>::min(),
                                              std::numeric_limits<Json::Int64>::max(), 0, -1};
                return Json::Value(limits[Pick(0, 3)]);
            }
            case 4:
                return Json::Value(std::numeric_limits<Json::UInt64>::max() -
                                   static_cast<Json::UInt64>(Pick(0, 9)));
            case 5:
                return Json::Value(static_cast<double>(Pick(-100000, 100000)) / 7.0);
            case 6:
            case 7:
                return Json::Value(Text());
            case 8: {
                Json::Value array(Json::arrayValue);
                for (int i = Pick(0, 4); i > 0; --i) array.append(Value(depth - 1));
                return array;
            }
            default: {
                Json::Value object(Json::objectValue);
                for (int i = Pick(0, 5); i > 0; --i) object[Text()] = Value(depth - 1);
                return object;
            }
        }
    }

    RequestMap Request() {
        RequestMap request;
        for (int i = Pick(0, 12); i > 0; --i) request[Text()] = Value(3);
        return request;
    }

    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

private:
    std::mt19937 rng_;
};

TEST(RequestBodyTest, RandomRequestsComeOutAsJsoncppWroteThem) {
    RandomRequests random(20261212);
    for (int i = 0; i < 400; ++i) {
        const RequestMap request = random.Request();
        const std::string expected = JsoncppBody(request);
        ASSERT_EQ(VORN::HttpClient::SerializeBody(request), expected) << "request " << i;
        VORN::TextBuffer body;
        ASSERT_TRUE(WriteRequestBody(request, nullptr, &body, BodyLayout{nullptr, nullptr}));
        ASSERT_EQ(body.str(), expected) << "request " << i;
    }
}

// A document (object or array) in the text member goes out as the string
// of its text, which used to be made first and then written as a string;
// a string there goes out as it is. The documents nest objects and arrays
// and hold strings with every escape.
TEST(RequestBodyTest, DocumentInTheTextMemberGoesOutAsItsText) {
    RandomRequests random(99);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        RequestMap request = random.Request();
        Json::Value document = random.Value(4);
        if (i % 3 == 0) {
            document = Json::Value(Json::objectValue);
            document["msg"] = random.Value(3);
            document["tipo"] = random.Pick(100, 103);
            document["cliente_nome"] = random.Text();
        }
        request["msgtext"] = document;
        RequestMap reference = request;
        if (document.isObject() || document.isArray()) reference["msgtext"] = JsoncppText(document);

        VORN::TextBuffer body;
        ASSERT_TRUE(WriteRequestBody(request, nullptr, &body));
        EXPECT_EQ(body.str(), JsoncppBody(reference));
    }
}

// Photos handed over as bytes give the body that the same photos as Base64
// members of a Json anexos array give, wherever the key sorts among the
// request's keys and whatever members each photo carries; each photo is
// released once written.
TEST(RequestBodyTest, PhotoBytesGoInAsTheirBase64Member) {
    RandomRequests random(7);
    const char* const keys[] = {"anexos", "", "\x01", "data", "zz\xff"};
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        const std::string key = keys[i % 5];
        RequestMap request = random.Request();
        if (random.Pick(0, 1) == 1) request[key] = "replaced by the photos";

        InlinePhotos photos(static_cast<std::size_t>(random.Pick(0, 3)));
        Json::Value anexos(Json::arrayValue);
        for (InlinePhoto& photo : photos) {
            photo.members = Json::Value(Json::objectValue);
            for (const char* member : {"attachment", "cid", "chegada", "d", "dat", "data0", "filename", "\xe9"}) {
                if (random.Pick(0, 1) == 1) photo.members[member] = random.Value(1);
            }
            auto bytes = std::make_shared<std::string>(random.Text() + random.Text());
            photo.photo.bytes = reinterpret_cast<const unsigned char*>(bytes->data());
            photo.photo.size = bytes->size();
            photo.photo.holder = bytes;
            Json::Value expected = photo.members;
            expected["data"] = VORN::sBase64::Encode(bytes->data(), bytes->size());
            anexos.append(expected);
        }
        RequestMap reference = request;
        reference[key] = anexos;

        VORN::TextBuffer body;
        ASSERT_TRUE(WriteRequestBody(request, &photos, &body, BodyLayout{key.c_str(), nullptr}));
        EXPECT_EQ(body.str(), JsoncppBody(reference));
        for (const InlinePhoto& photo : photos) {
            EXPECT_FALSE(photo.photo.holder);
            EXPECT_EQ(photo.photo.bytes, nullptr);
        }
    }
}

// Steps that do not repeat themselves exactly cannot be written into a
// buffer sized by the first pass: Write says so and leaves nothing behind,
// rather than posting a cut or overrun body.
TEST(RequestBodyTest, StepsThatDifferBetweenPassesAreRefused) {
    struct Case {
        const char* what;
        const char* measured;  // what the first pass writes
        const char* written;   // what the second pass writes
        bool asString;
    } cases[] = {
        {"longer raw text", "ab", "abc", false},
        {"shorter raw text", "abc", "ab", false},
        {"a string only in the second pass", nullptr, "x", true},
        {"a string only in the first pass", "x", nullptr, true},
        {"a string that needs more escapes", "a", "\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pass = 0;
        VORN::TextBuffer out(4);
        const bool ok = VORN::JsonTextWriter::Write(
            [&](VORN::JsonTextWriter& w) {
                const char* text = pass++ == 0 ? c.measured : c.written;
                if (text == nullptr) return;
                if (c.asString) {
                    w.String(text, std::strlen(text));
                } else {
                    w.Raw(text, std::strlen(text));
                }
            },
            &out);
        EXPECT_FALSE(ok);
        EXPECT_EQ(out.size(), 0u);
        EXPECT_EQ(out.data(), nullptr);
    }
}

}  // namespace
