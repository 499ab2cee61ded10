/*
 * A gtest fixture that gives each test a fresh database, an HTTPS endpoint and a data directory.
 * SetUp points the process-wide configuration and the HTTP client at them and then builds the
 * access-system context. Helpers insert queue rows, read them back the way the poll does, and
 * inspect the requests the endpoint received. TearDown releases the context first, before the
 * endpoint and database it was configured against.
 */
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

Json::Value ParseJsonOrFail(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string error;
    // A parse error becomes a test failure showing the first 200 characters of the text, and the
    // null value returned lets the caller continue.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) {
        ADD_FAILURE() << "not JSON (" << error << "): " << text.substr(0, 200);
        return Json::Value();
    }
    return value;
}

void SenderFixture::SetUp() {
    db = std::make_unique<TestDatabase>();
    endpoint = std::make_unique<TestEndpoint>();
    // ASSERT_TRUE returns from SetUp at this point, so no configuration is written for an endpoint
    // that did not start.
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

    // The context is created only after Config and the HTTP client hold this test's values.
    context = std::make_unique<VORN::vorn_vivovi>(kClientId, true);
}

void SenderFixture::TearDown() {
    // Released in reverse order of creation, context first, so it never outlives the endpoint or
    // database its settings name.
    context.reset();
    endpoint.reset();
    db.reset();
    dataDir.reset();
}

std::unique_ptr<VORN::DataReader> SenderFixture::QueueRow(int id) {
    // The reader stays positioned on the row after Read, so a sender can take its columns just as
    // it would from the poll.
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
    // Status 3 makes the row pending; toemail is placed between single quotes as given, so it must
    // not contain a quote.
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

std::string SenderFixture::RowExcept(int id, const std::vector<std::string>& columns) {
    // PostgreSQL cannot infer a type for a bare ARRAY[], so the empty case is written as a cast to
    // text[].
    std::string list = "ARRAY[]::text[]";
    if (!columns.empty()) {
        list = "ARRAY[";
        // Each name becomes a quoted element: {"status","dtstatus"} gives
        // ARRAY['status','dtstatus'].
        for (std::size_t i = 0; i < columns.size(); ++i) list += (i ? ",'" : "'") + columns[i] + "'";
        list += "]";
    }
    // to_jsonb of the row, minus those keys, yields the remaining columns as a single JSON text,
    // or <NOROW> when id does not exist.
    return db->Scalar("SELECT (to_jsonb(t) - " + list +
                      ")::text FROM tblmessages t WHERE id=" + std::to_string(id));
}

std::string SenderFixture::Column(int id, const std::string& column) {
    // column is placed into the SQL as written, so an expression works as well as a name; a
    // missing row gives <NOROW>.
    return db->Scalar("SELECT " + column + " FROM tblmessages WHERE id=" + std::to_string(id));
}

}  // namespace testsupport
