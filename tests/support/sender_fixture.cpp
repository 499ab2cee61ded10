#include "support/sender_fixture.h"

#include <json/reader.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/config.h"
#include "platform/http_client.h"

namespace testsupport {

TempDir::TempDir() {
    char tmpl[] = "/tmp/trelvano-test.XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (p == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = p ? p : "/nonexistent";
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Json::Value ParseJsonOrFail(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string error;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) {
        ADD_FAILURE() << "not JSON (" << error << "): " << text.substr(0, 200);
        return Json::Value();
    }
    return value;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string DecodeBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = value(c);
        if (v < 0) {
            ADD_FAILURE() << "not Base64: character " << static_cast<int>(c);
            return "";
        }
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

void SenderFixture::SetUp() {
    db = std::make_unique<TestDatabase>();
    endpoint = std::make_unique<TestEndpoint>();
    ASSERT_TRUE(endpoint->Ok());
    dataDir = std::make_unique<TempDir>();

    VORN::Config.clientId = kClientId;
    VORN::Config.clientName = "Condom\xednio Jardim";
    VORN::Config.clientShortName = "Jardim";
    VORN::Config.dbPoll = db->ConnectionString();
    VORN::Config.dbSender = db->ConnectionString();
    VORN::Config.msgHost = endpoint->Host();
    VORN::Config.msgRwHost = endpoint->Host();
    VORN::Config.noReply = "noreply@example.test";
    VORN::Config.dataDir = dataDir->Path();
    VORN::Config.logDir = dataDir->Path();

    VORN::HttpSettings http;
    http.caFile = endpoint->CaFile();
    http.timeoutSeconds = 10;
    VORN::HttpClient::Configure(http);

    context = std::make_unique<VORN::vorn_vivovi>(kClientId, true);
}

void SenderFixture::TearDown() {
    context.reset();
    endpoint.reset();
    db.reset();
    dataDir.reset();
}

std::unique_ptr<VORN::DataReader> SenderFixture::QueueRow(int id) {
    auto reader = std::make_unique<VORN::DataReader>("SendMessageCheck");
    reader->Connect(u_string(db->ConnectionString()));
    reader->execFmt("SELECT * FROM tblmessages WHERE id=%d", id);
    EXPECT_FALSE(reader->HasError()) << reader->GetError().str();
    EXPECT_TRUE(reader->Read()) << "queue row " << id << " missing";
    return reader;
}

int SenderFixture::Queue(int tipo, int objid, int deliverytype, const std::string& toemail,
                         const std::string& extraColumns, const std::string& extraValues) {
    std::ostringstream sql;
    sql << "INSERT INTO tblmessages (status,tipo,objid,deliverytype,toemail"
        << (extraColumns.empty() ? "" : "," + extraColumns) << ") VALUES (3," << tipo << "," << objid << ","
        << deliverytype << ",'" << toemail << "'" << (extraValues.empty() ? "" : "," + extraValues)
        << ") RETURNING id";
    return db->InsertId(sql.str());
}

Json::Value SenderFixture::LastRequest() {
    auto bodies = endpoint->Bodies();
    if (bodies.empty()) return Json::Value();
    return ParseJsonOrFail(bodies.back());
}

std::string SenderFixture::Column(int id, const std::string& column) {
    return db->Scalar("SELECT " + column + " FROM tblmessages WHERE id=" + std::to_string(id));
}

}  // namespace testsupport
