#pragma once
// Everything a sender needs for one test: a fresh database, the local HTTPS
// endpoint, a private data directory and the access-system context wired to
// them, plus a way to hand a queue row to a sender as the poll would.

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "context/vivovi.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/test_db.h"
#include "utils/DataReader.h"

namespace testsupport {

// Parses JSON text; fails the test (and returns null) when it is not JSON.
Json::Value ParseJsonOrFail(const std::string& text);

class SenderFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:  // shared check helpers (support/notice_checks.h) call these too
    // The poll's view of a queue row: a reader positioned on row id of
    // tblmessages, as SendMessageCheck hands it to a sender.
    std::unique_ptr<VORN::DataReader> QueueRow(int id);

    // Inserts a pending queue row and returns its id. extraColumns/
    // extraValues are appended to the column and value lists as given.
    int Queue(int tipo, int objid, int deliverytype, const std::string& toemail,
              const std::string& extraColumns = "", const std::string& extraValues = "");

    // The last request the endpoint received, parsed; null when none.
    Json::Value LastRequest();

    // Queue row id as JSON text, leaving out the named columns: compare it
    // before and after to see that nothing else was written.
    std::string RowExcept(int id, const std::vector<std::string>& columns);

    // A column of queue row id, "<NULL>" for NULL.
    std::string Column(int id, const std::string& column);

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TestEndpoint> endpoint;
    std::unique_ptr<TempDir> dataDir;
    std::unique_ptr<VORN::vorn_vivovi> context;
    static constexpr int kClientId = 4321;
};

}  // namespace testsupport
