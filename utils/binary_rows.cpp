/*
 * Runs a statement whose results come back in binary form over a reader's own connection, in two
 * calls. SendBinaryStatement obtains the connection and sends the statement; WaitBinaryRows must
 * follow on the same reader to wait within the configured time-out and collect the outcome. The
 * collected result moves into a BinaryRows, which reads values by row and column name. A failed
 * send or statement marks the connection so it is not handed back for reuse, and a wait that does
 * not end in an answer drops it.
 */
#include "utils/binary_rows.h"

#include <libpq-fe.h>

#include <string>

#include "platform/console.h"
#include "platform/strutil.h"
#include "utils/DataReader.h"
#include "utils/cBD.h"
#include "utils/conn_pool.h"
#include "platform/config.h"
#include "utils/db_texts.h"
#include "utils/pg_wait.h"

namespace VORN {

namespace {

// The connection the reader's statements use; null with *error set.
pg_conn* ConnectionOf(DataReader& reader, u_string* error) {
    // Without a database object the text is the connect-first message. When Connect fails, its
    // error text is used, or the unknown-error text if it left none.
    cBD* db = reader.Database();
    if (db == nullptr) {
        *error = dbtext::kConnectFirst;
        return nullptr;
    }
    pg_conn* conn = db->Connect(0);
    if (conn == nullptr) {
        *error = db->GetError();
        if (error->empty()) *error = dbtext::kUnknownError;
    }
    return conn;
}

// libpq's message for a failure, or the layer's text when it gave none.
u_string FailureText(const char* message) {
    // A null or empty message becomes the layer's unknown-error text.
    u_string text(message != nullptr ? message : "");
    if (text.empty()) text = dbtext::kUnknownError;
    return text;
}

}  // namespace

int BinaryRows::Rows() const {
    return result_ ? PQntuples(result_.get()) : 0;
}

bool BinaryRows::Bytes(int row, const char* column, const unsigned char** data, std::size_t* size) const {
    *data = nullptr;
    *size = 0;
    // The outputs are cleared before any check, so a false return never leaves stale pointers
    // behind.
    if (!result_ || column == nullptr || row < 0 || row >= PQntuples(result_.get())) return false;
    const int number = PQfnumber(result_.get(), column);
    // PQfnumber gives -1 for an unknown name. A NULL value gives false, unlike an empty value,
    // which gives true with size 0.
    if (number < 0 || PQgetisnull(result_.get(), row, number)) return false;
    *data = reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, number));
    *size = static_cast<std::size_t>(PQgetlength(result_.get(), row, number));
    return true;
}

u_string BinaryRows::Text(int row, const char* column) const {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    if (!Bytes(row, column, &data, &size)) return u_string();
    u_string text(std::string(reinterpret_cast<const char*>(data), size));
    // On a UTF8 connection the bytes are decoded to Latin-1 before trimming.
    if (utf8_) text.Utf8Decode();
    std::string trimmed = text.str();
    utils_trim(trimmed);
    return u_string(std::move(trimmed));
}

bool SendBinaryStatement(DataReader& reader, const char* statement, u_string* error) {
    pg_conn* conn = ConnectionOf(reader, error);
    if (conn == nullptr) return false;
    u_string text(statement != nullptr ? statement : "");
    // Text that is valid UTF-8 is first turned into Latin-1, as exec2 does. The echo shows that
    // text, and it is re-encoded only when the connection's client encoding is UTF8.
    if (text.is_utf8()) text.Utf8Decode();
    Console.DebugPrint3(reader.Database()->EchoEnabled(), "\n%s\n%s\n", "exec", text.c_str());
    const std::string wire = reader.Database()->ClientIsUtf8() ? text.Utf8Encoded() : text.str();
    // No parameters are sent, and the final 1 asks for binary results for every column. A failed
    // send marks the connection as not reusable.
    if (PQsendQueryParams(conn, wire.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) != 1) {
        *error = FailureText(PQerrorMessage(conn));
        reader.Database()->ForbidReuse();
        return false;
    }
    return true;
}

bool WaitBinaryRows(DataReader& reader, BinaryRows* rows, u_string* error) {
    // The previous result is released first, so every failure leaves rows empty.
    rows->Release();
    cBD* db = reader.Database();
    // Without a held connection this fails with the connect-first message instead of opening one,
    // since a new connection would have no statement pending.
    pg_conn* conn = db != nullptr && db->IsConnected() ? db->Connect(0) : nullptr;
    if (conn == nullptr) {
        *error = dbtext::kConnectFirst;
        return false;
    }
    PgResultHandle first;
    std::string reason;
    if (PgFinishBounded(conn, Config.dbTimeoutSeconds, &first, &reason) != PgWaitEnd::Answered) {
        // Dropped, not cancelled, as for every statement of the layer.
        db->Drop();
        *error = reason.empty() ? std::string(dbtext::kUnknownError) : reason;
        return false;
    }
    const ExecStatusType status = PQresultStatus(first.get());
    // The message comes from the result when there is one, else from the connection.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        *error = FailureText(first ? PQresultErrorMessage(first.get()) : PQerrorMessage(conn));
        db->ForbidReuse();
        return false;
    }
    std::size_t bytes = 0;
    // Every value's length is summed. Above kMaxKeptResultBytes the connection will be finished on
    // close instead of reused, though the result itself is still returned.
    for (int row = 0; row < PQntuples(first.get()); ++row) {
        for (int column = 0; column < PQnfields(first.get()); ++column) {
            bytes += static_cast<std::size_t>(PQgetlength(first.get(), row, column));
        }
    }
    if (bytes > kMaxKeptResultBytes) db->ForbidReuse();
    rows->result_ = std::move(first);
    // Records whether texts arrive as UTF-8, so that Text later decodes them to Latin-1.
    rows->utf8_ = db->ClientIsUtf8();
    return true;
}

}  // namespace VORN
