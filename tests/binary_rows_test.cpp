// Binary statements against the real server: values arrive as their raw
// bytes (every byte value, Latin-1 text in the client encoding), NULL and
// missing values are told apart from empty ones, and failures give the
// server's or the layer's text while the connection stays usable.

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/test_db.h"
#include "utils/DataReader.h"
#include "utils/binary_rows.h"

namespace {

using testsupport::Bytea;
using VORN::BinaryRows;
using VORN::DataReader;

std::string AllBytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// Whether the statement ran, its failure text and its rows.
struct Outcome {
    bool ok = false;
    u_string error;
    BinaryRows rows;
};

Outcome RunBinary(DataReader& reader, const std::string& statement) {
    Outcome o;
    o.ok = VORN::SendBinaryStatement(reader, statement.c_str(), &o.error) &&
           VORN::WaitBinaryRows(reader, &o.rows, &o.error);
    return o;
}

class BinaryRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        db.Exec("CREATE TABLE blobs (id int, nome text, foto bytea)");
        db.Exec("INSERT INTO blobs VALUES (1,'  foto \xe9.jpg ', " + Bytea(AllBytes()) +
                "), (2, NULL, NULL), (3, '', ''::bytea)");
        reader.Connect(u_string(db.ConnectionString()));
    }
    testsupport::TestDatabase db;
    DataReader reader{"test"};
};

TEST_F(BinaryRowsTest, ValuesArriveAsTheirBytes) {
    Outcome o = RunBinary(reader, "SELECT nome,foto FROM blobs ORDER BY id");
    ASSERT_TRUE(o.ok) << o.error.str();
    ASSERT_EQ(o.rows.Rows(), 3);
    struct Case {
        int row;
        const char* column;
        bool present;
        std::string bytes;
        const char* text;
    } cases[] = {
        {0, "foto", true, AllBytes(), nullptr},
        {0, "nome", true, "  foto \xe9.jpg ", "foto \xe9.jpg"},  // Latin-1 kept, text trimmed
        {1, "foto", false, "", ""},                              // NULL
        {1, "nome", false, "", ""},
        {2, "foto", true, "", ""},  // empty, not NULL
        {2, "nome", true, "", ""},
        {3, "foto", false, "", ""},  // past the last row
        {-1, "foto", false, "", ""},
        {0, "no_such_column", false, "", ""},
        {0, nullptr, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.row << " " << (c.column ? c.column : "(null)"));
        const unsigned char* data = reinterpret_cast<const unsigned char*>("x");
        std::size_t size = 99;
        EXPECT_EQ(o.rows.Bytes(c.row, c.column, &data, &size), c.present);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), c.bytes);
        if (c.text != nullptr) {
            EXPECT_EQ(o.rows.Text(c.row, c.column).str(), c.text);
        }
    }
    o.rows.Release();
    EXPECT_EQ(o.rows.Rows(), 0);
}

TEST_F(BinaryRowsTest, FailuresSayWhyAndTheConnectionGoesOn) {
    Outcome bad = RunBinary(reader, "SELECT foto FROM no_such_table");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.str().find("no_such_table"), std::string::npos) << bad.error.str();
    EXPECT_EQ(bad.rows.Rows(), 0);

    // The same connection serves the next statement, binary or not.
    Outcome good = RunBinary(reader, "SELECT foto FROM blobs WHERE id=1");
    ASSERT_TRUE(good.ok) << good.error.str();
    EXPECT_EQ(good.rows.Rows(), 1);
    EXPECT_EQ(reader.execFmt("SELECT count(*) FROM blobs"), 1);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetInt(0), 3);

    DataReader unconnected("test");
    Outcome first = RunBinary(unconnected, "SELECT 1");
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error.str(), "Conecte primeiro");

    testsupport::TempDir nowhere;
    DataReader unreachable("test");
    unreachable.Connect(u_string(testsupport::UnreachableConnectionString(nowhere.Path())));
    Outcome down = RunBinary(unreachable, "SELECT 1");
    EXPECT_FALSE(down.ok);
    EXPECT_FALSE(down.error.empty());
}

}  // namespace
