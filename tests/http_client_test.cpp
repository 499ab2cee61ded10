/*
 * Tests HttpClient against a local HTTPS endpoint from the test support code, which records each
 * request and answers according to a JSON plan set with SetReply. SerializeBody is checked on its
 * own for compact, key-sorted output that leaves Latin-1 bytes as they are. The other tests post
 * through the Post helper, which builds a fresh client, switches it to mbed TLS, and returns the
 * reply, the last error and the elapsed time. Settings go through the static
 * HttpClient::Configure, so each test configures them before posting. Failures must yield empty
 * reply text with a descriptive error within bounded time, and logs must name the host but never
 * the body or the password.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "platform/http_client.h"
#include "support/endpoint.h"

namespace {

using Body = std::map<std::string, Json::Value>;
using VORN::HttpClient;
using VORN::HttpSettings;

// kTarget is both the path posted to and what the endpoint must record as the request target.
const char* const kTarget = "/cmsg/Message.VORN?clienteid=7";
// What msg-endpoint.py sends in "garbage" mode: not JSON, with a NUL inside.
const char kGarbage[] = "<html><body>502 Bad Gateway \xff\xfe\0</body></html>";

std::string Url(const std::string& host) {
    return "https://" + host + kTarget;
}

// Only the CA file differs from the default settings; an empty name leaves just the system store,
// as the untrusted-certificate test uses.
HttpSettings Trusting(const std::string& caFile) {
    HttpSettings s;
    s.caFile = caFile;
    return s;
}

struct PostResult {
    std::string reply;
    std::string error;
    double seconds = 0;
};

// A new client per call means nothing from an earlier post carries over besides what Configure
// set; UseMbedTls's result is not checked here, and when it fails DoPost returns empty text with
// an error, as UnreadableCaFileSendsNothing shows.
PostResult Post(const std::string& url, const Body& body = {{"cmsgid", 1}}) {
    const auto start = std::chrono::steady_clock::now();
    HttpClient client;
    client.UseMbedTls();
    PostResult r;
    r.reply = client.DoPost(url, body).str();
    r.error = client.LastError().str();
    // The time covers client setup as well as the post, so the time bounds checked by callers
    // include both.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// Builds a JSON object from name-value pairs; a repeated name keeps the last value given.
Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value o(Json::objectValue);
    for (const auto& m : members) o[m.first] = m.second;
    return o;
}

// Expected output puts keys in ascending byte order, with the empty key first, capitals before
// lower case and 0xe9 last as an unsigned byte above ASCII; bytes below 0x20, quote and backslash
// are escaped, while '/' and 0x7f pass unchanged.
TEST(HttpBody, CompactSortedAndLatin1Untouched) {
    Json::Value list(Json::arrayValue);
    list.append(1);
    list.append("dois");
    list.append(Object({{"z", true}, {"a", Json::Value()}}));
    struct Case {
        const char* what;
        Body body;
        std::string json;
    } cases[] = {
        {"empty", {}, "{}"},
        {"keys ascending by byte",
         {{"b", 1}, {"a", "x"}, {"Z", 2}, {"\xe9", 3}, {"", 4}},
         "{\"\":4,\"Z\":2,\"a\":\"x\",\"b\":1,\"\xe9\":3}"},
        {"Latin-1 passes through",
         {{"toname", "Jo\xe3o Concei\xe7\xe3o"}},
         "{\"toname\":\"Jo\xe3o Concei\xe7\xe3o\"}"},
        {"control characters escaped", {{"t", "a\x01\nb\t\"\\/\x7f"}}, "{\"t\":\"a\\u0001\\nb\\t\\\"\\\\/\x7f\"}"},
        {"NUL escaped", {{"t", Json::Value(std::string("a\0b", 3))}}, "{\"t\":\"a\\u0000b\"}"},
        {"nested objects sorted, arrays kept in order",
         {{"anexos", list}, {"inner", Object({{"y", -3}, {"x", Json::Int64(2104161432) * 10}})}},
         "{\"anexos\":[1,\"dois\",{\"a\":null,\"z\":true}],\"inner\":{\"x\":21041614320,\"y\":-3}}"},
        {"empty containers",
         {{"a", Json::Value(Json::arrayValue)}, {"o", Json::Value(Json::objectValue)}},
         "{\"a\":[],\"o\":{}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpClient::SerializeBody(c.body), c.json) << c.what;
    }
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ok is asserted first because the endpoint may fail to start; its CA file is then trusted
        // for every post in the test.
        ASSERT_TRUE(ep_.Ok());
        HttpClient::Configure(Trusting(ep_.CaFile()));
    }
    testsupport::TestEndpoint ep_;
};

TEST_F(HttpClientTest, PostArrivesWithExactBytesAndHeaders) {
    // 1536 KiB of 'A' pushes the body over 1 MiB; 'anexos' sorts first, so the serialized body
    // must begin with this attachment's data.
    Json::Value attachment =
        Object({{"filename", "convite.png"}, {"data", std::string(1536 * 1024, 'A')}});  // over 1 MiB
    Json::Value anexos(Json::arrayValue);
    anexos.append(attachment);
    const Body body = {{"toname", "Jo\xe3o"},
                       {"build", 2104161432},
                       {"anexos", anexos},
                       {"msgtext", "linha 1\nlinha 2 \xe7\xe3"},
                       {"cmsgid", 42}};

    const PostResult r = Post(Url(ep_.Host()), body);
    EXPECT_EQ(r.error, "");
    Json::Value reply;
    std::istringstream replyText(r.reply);
    // The reply must parse as JSON before ret and id are checked; the failure message shows the
    // raw text.
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), replyText, &reply, nullptr)) << r.reply;
    EXPECT_EQ(reply["ret"], 0);
    EXPECT_TRUE(reply["id"].isString());

    const auto reqs = ep_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, kTarget);
    // The recorded body must equal SerializeBody's output byte for byte; EXPECT_TRUE keeps a
    // mismatch from printing the whole body.
    EXPECT_TRUE(q.body == HttpClient::SerializeBody(body)) << "body differs";
    const std::string head = "{\"anexos\":[{\"data\":\"AAAA";
    EXPECT_EQ(q.body.compare(0, head.size(), head), 0) << q.body.substr(0, 60);
    EXPECT_NE(q.body.find("\"toname\":\"Jo\xe3o\"}"), std::string::npos);
    EXPECT_EQ(q.Header("Content-Type"), "application/json; charset=ISO-8859-1");
    EXPECT_EQ(q.Header("User-Agent"), std::string("trelvano/") + TRELVANO_VERSION);
    // Content-Length must match the bytes received, and the large body must go out without an
    // Expect header.
    EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
    EXPECT_FALSE(q.HasHeader("Expect")) << q.Header("Expect");
}

// Whatever the status, including 4xx, 5xx and a 302 with a Location, the body comes back as text
// with no error; RequestCount rising by exactly one per case shows nothing was retried or
// redirected.
TEST_F(HttpClientTest, ReplyBodyReturnedWhateverTheStatus) {
    struct Case {
        const char* plan;
        std::string reply;
    } cases[] = {
        {R"({"mode":"body","body":"{\"ret\":9}"})", "{\"ret\":9}"},
        {R"({"mode":"body","status":500,"body":"internal error"})", "internal error"},
        {R"({"mode":"body","status":503,"body":""})", ""},
        {R"({"mode":"refuse","error":"caixa cheia"})", "{\"ret\":2,\"error\":\"caixa cheia\"}"},
        {R"({"mode":"refuse","status":400,"error":"Jo\u00e3o"})", "{\"ret\":2,\"error\":\"Jo\xe3o\"}"},
        {R"({"mode":"garbage","status":502})", std::string(kGarbage, sizeof kGarbage - 1)},
        {R"({"mode":"body","body":"{\"ret\":0,\"id\":\"c\"}","chunked":true})", "{\"ret\":0,\"id\":\"c\"}"},
        // A redirect is an answer like any other; it is not followed.
        {R"({"mode":"body","status":302,"body":"moved","location":"/cmsg/Message.VORN?clienteid=8"})", "moved"},
    };
    std::size_t posts = 0;
    for (const auto& c : cases) {
        ep_.SetReply(c.plan);
        const PostResult r = Post(Url(ep_.Host()));
        ++posts;
        // For the garbage plan the expected text is sizeof kGarbage - 1 bytes, the array without
        // its terminating NUL, so the embedded NUL and the high bytes must arrive untouched.
        EXPECT_EQ(r.reply, c.reply) << c.plan;
        EXPECT_EQ(r.error, "") << c.plan;
        EXPECT_EQ(ep_.RequestCount(), posts) << c.plan;
    }
}

// Each case sets its own time-out and reply cap: a reply of exactly maxReplyBytes is kept, and one
// byte more gives empty text with a 'larger than' error, for fixed-length and chunked replies
// alike.
TEST_F(HttpClientTest, NoReplyGivesEmptyText) {
    struct Case {
        const char* what;
        const char* plan;
        long timeoutSeconds;
        std::size_t maxReplyBytes;
        bool replied;
        const char* errorPart;
    } cases[] = {
        {"hang past the request time-out", R"({"mode":"hang","seconds":20})", 1, 1 << 20, false, "time limit"},
        {"reply exactly at the cap", R"({"mode":"big","bytes":4096})", 60, 4096, true, ""},
        {"reply one byte over the cap", R"({"mode":"big","bytes":4097})", 60, 4096, false, "larger than 4096"},
        {"chunked reply over the cap", R"({"mode":"big","bytes":4097,"chunked":true})", 60, 4096, false,
         "larger than 4096"},
        {"chunked reply at the cap", R"({"mode":"big","bytes":4096,"chunked":true})", 60, 4096, true, ""},
        {"2 MiB against the default cap", R"({"mode":"big","bytes":2097152,"chunked":true})", 60,
         HttpSettings().maxReplyBytes, false, "larger than"},
        {"connection dropped", R"({"mode":"close"})", 60, 1 << 20, false, "connection"},
        {"reply trickled past the time-out", R"({"mode":"trickle","seconds":0.3})", 1, 1 << 20, false,
         "time limit"},
        {"reply cut halfway", R"({"mode":"cut"})", 60, 1 << 20, false, "connection broken"},
    };
    std::size_t posts = 0;
    for (const auto& c : cases) {
        HttpSettings s = Trusting(ep_.CaFile());
        s.timeoutSeconds = c.timeoutSeconds;
        s.maxReplyBytes = c.maxReplyBytes;
        // Configure is called again each round so one case's limits do not carry into the next.
        HttpClient::Configure(s);
        ep_.SetReply(c.plan);
        const PostResult r = Post(Url(ep_.Host()));
        ++posts;
        if (c.replied) {
            // In the at-cap cases the endpoint sends 4096 bytes against a 4096 cap, so the reply
            // size must equal the cap.
            EXPECT_EQ(r.reply.size(), c.maxReplyBytes) << c.what;
            EXPECT_EQ(r.error, "") << c.what;
        } else {
            EXPECT_EQ(r.reply, "") << c.what;
            EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.what << ": " << r.error;
        }
        // Three seconds of slack over the time-out: the hang plan waits 20 s at the endpoint, so
        // it passes only if the client gives up near its 1 s limit.
        EXPECT_LT(r.seconds, c.timeoutSeconds + 3.0) << c.what;
        // The request itself went out; only the answer was missing.
        EXPECT_EQ(ep_.RequestCount(), posts) << c.what;
    }
}

// The endpoint's certificate must be refused by both the system store alone and an unrelated
// self-signed certificate; since the handshake fails, the endpoint never records a request.
TEST_F(HttpClientTest, UntrustedCertificateRefused) {
    const std::string otherDir = ep_.StoreDir() + "/../other";
    std::filesystem::create_directory(otherDir);
    // MakeSelfSignedCert gives empty text on success and its error text otherwise.
    ASSERT_EQ(testsupport::TestEndpoint::MakeSelfSignedCert(otherDir + "/cert.pem", otherDir + "/key.pem"), "");

    struct Case {
        const char* what;
        std::string caFile;
    } cases[] = {
        {"system store only", ""},
        {"another self-signed certificate", otherDir + "/cert.pem"},
    };
    for (const auto& c : cases) {
        HttpClient::Configure(Trusting(c.caFile));
        const PostResult r = Post(Url(ep_.Host()));
        EXPECT_EQ(r.reply, "") << c.what;
        EXPECT_NE(r.error.find("certificate"), std::string::npos) << c.what << ": " << r.error;
    }
    EXPECT_EQ(ep_.RequestCount(), 0u);
}

// With an unreadable CA file, UseMbedTls fails and records an error, and a later DoPost still
// returns empty text with an error and sends nothing.
TEST_F(HttpClientTest, UnreadableCaFileSendsNothing) {
    HttpClient::Configure(Trusting(ep_.StoreDir() + "/missing-ca.pem"));
    HttpClient client;
    EXPECT_FALSE(client.UseMbedTls());
    EXPECT_NE(client.LastError().str(), "");
    EXPECT_EQ(client.DoPost(Url(ep_.Host()), {{"a", 1}}).str(), "");
    EXPECT_NE(client.LastError().str(), "");
    EXPECT_EQ(ep_.RequestCount(), 0u);
}

TEST(HttpClientHostName, CertificateForAnotherNameRefused) {
    // Issued for DNS:localhost only: valid through "localhost", not through
    // the bare address.
    testsupport::TestEndpoint ep(testsupport::CertOptions{"localhost", ""});
    ASSERT_TRUE(ep.Ok());
    HttpClient::Configure(Trusting(ep.CaFile()));

    const PostResult viaName = Post(Url(ep.Host()));
    EXPECT_NE(viaName.reply, "") << viaName.error;

    // The same endpoint reached by address and port fails the host-name check, so only the earlier
    // post through the name reaches it.
    const PostResult viaAddress = Post(Url("127.0.0.1:" + std::to_string(ep.Port())));
    EXPECT_EQ(viaAddress.reply, "");
    EXPECT_NE(viaAddress.error.find("not issued for this host"), std::string::npos) << viaAddress.error;
    EXPECT_EQ(ep.RequestCount(), 1u);
}

// The endpoint is destroyed at the end of the block, leaving a closed port; refusal and foreign
// schemes must each fail in under five seconds.
TEST(HttpClientTransport, ClosedPortAndForeignSchemes) {
    std::string closedHost;
    {
        testsupport::TestEndpoint ep;
        ASSERT_TRUE(ep.Ok());
        closedHost = ep.Host();
    }  // the endpoint is gone, its port closed
    HttpClient::Configure(HttpSettings());

    struct Case {
        std::string url;
        const char* errorPart;
    } cases[] = {
        {Url(closedHost), "connection refused"},
        {"file:///etc/hostname", "scheme"},
        {"ftp://" + closedHost + "/x", "scheme"},
    };
    for (const auto& c : cases) {
        const PostResult r = Post(c.url);
        EXPECT_EQ(r.reply, "") << c.url;
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.url << ": " << r.error;
        EXPECT_LT(r.seconds, 5.0) << c.url;
    }
}

// The default spdlog logger is swapped for one writing to a string stream, and the previous logger
// is restored right after the post so later tests log normally.
TEST(HttpClientLog, FailureLoggedWithHostNeverBody) {
    std::ostringstream logText;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logText);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

    std::string host;
    {
        testsupport::TestEndpoint ep;
        ASSERT_TRUE(ep.Ok());
        host = ep.Host();
    }
    HttpClient::Configure(HttpSettings());
    // The URL carries user:secret as user information and the body a marker text; after the failed
    // post, the log must contain the host and the error but neither the marker nor the password.
    const PostResult r = Post("https://user:secret@" + host + kTarget, {{"msgtext", "CONTEUDO-PRIVADO"}});
    spdlog::set_default_logger(previous);

    EXPECT_EQ(r.reply, "");
    const std::string log = logText.str();
    EXPECT_NE(log.find(host), std::string::npos) << log;
    EXPECT_NE(log.find(r.error), std::string::npos) << log;
    EXPECT_EQ(log.find("CONTEUDO-PRIVADO"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
