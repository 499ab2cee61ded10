#include "utils/cBD.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/config.h"
#include "platform/console.h"
#include "utils/conn_pool.h"
#include "utils/db_texts.h"
#include "utils/pg_wait.h"
#include "utils/session.h"

using VORN::PgConnHandle;
using VORN::PgResultHandle;

cBD::cBD(const char* connectionString, const char* /*name*/) {
    startup();
    SetStrConn(connectionString);
}

cBD::~cBD() {
    DBClose();
}

void cBD::startup() {
    DBClose();
    columns_.clear();
    connString_.clear();
    error_ = "";
    queryText_ = false;
    noSetUp_ = false;
    builderError_ = "";
    echo_ = VORN::Console.CommandLineContainArgument("-dbg-db");
}

void cBD::SetStrConn(const char* connectionString) {
    // Kept whole even when too long, so that Connect can refuse it instead
    // of connecting with a cut string.
    connString_ = connectionString ? connectionString : "";
}

namespace {

// The readers parse date-time texts by position in ISO form. libpq sends
// PGDATESTYLE from the environment in every start-up packet, so each
// connection starts with that style whatever the database's default, with
// no statement added; pgbouncer passes the parameter on and tracks it,
// whereas it refuses the "options" parameter. Set once, before the first
// connection; a re-executed daemon inherits it, which is as wanted.
void PinDateStyle() {
    static std::once_flag once;
    std::call_once(once, [] { setenv("PGDATESTYLE", "ISO", 1); });
}

// LATIN1 and SQL_ASCII databases are read and written in LATIN1, as they
// always were (a SQL_ASCII database often holds raw Latin-1 bytes, which a
// UTF8 client would refuse); any other encoding in UTF8, which the server can
// always convert to, the layer turning it into Latin-1 at its boundary. An
// unknown encoding keeps LATIN1.
std::string ClientEncodingFor(const std::string& serverEncoding) {
    if (serverEncoding.empty() || serverEncoding == "LATIN1" || serverEncoding == "SQL_ASCII") return "LATIN1";
    return "UTF8";
}

// The server encoding each connection string led to last time, so that the
// next connection can ask for the right client encoding in its start-up
// packet instead of spending a round trip to change it.
class ServerEncodings {
public:
    std::string Get(const std::string& conninfo) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = known_.find(conninfo);
        return it == known_.end() ? std::string() : it->second;
    }
    void Set(const std::string& conninfo, const std::string& encoding) {
        std::lock_guard<std::mutex> lock(mu_);
        known_[conninfo] = encoding;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::string> known_;
};

ServerEncodings serverEncodings;

std::string ParameterOf(pg_conn* conn, const char* name) {
    const char* value = PQparameterStatus(conn, name);
    return value != nullptr ? value : "";
}

// libpq's and the server's messages arrive in the client encoding.
u_string Latin1Message(pg_conn* conn, bool utf8) {
    u_string text(PQerrorMessage(conn));
    if (utf8) text.Utf8Decode();
    return text;
}

}  // namespace

void cBD::AdoptConnection(PgConnHandle conn, bool utf8) {
    conn_ = std::move(conn);
    utf8Client_ = utf8;
    failed_ = false;
    // It goes back under the string it was made with, whatever the string
    // is by then. The claim session keeps its own settings and locks: a
    // connection of a role is never shared.
    heldString_ = connString_;
    heldPooled_ = role_.empty();
    SetarDadosConexao(conn_.get());
}

cBD::OpenOutcome cBD::Acquire() {
    VORN::IdleConnection idle;
    if (role_.empty() && VORN::TakeIdleConnection(connString_, &idle)) {
        AdoptConnection(std::move(idle.conn), idle.utf8);
        // The set-up step drops the connection when its wait is given up.
        return conn_ ? OpenOutcome::Usable : OpenOutcome::Failed;
    }
    return Open();
}

cBD::OpenOutcome cBD::Open() {
    PinDateStyle();
    VORN::PgStartup startup;
    startup.clientEncoding = ClientEncodingFor(serverEncodings.Get(connString_));
    startup.role = role_;
    PgConnHandle fresh;
    std::string error;
    VORN::PgWaitEnd end = VORN::PgConnectBounded(connString_, startup, &fresh, &error);
    if (end != VORN::PgWaitEnd::Answered) {
        if (end == VORN::PgWaitEnd::Failed && error.empty()) return OpenOutcome::NoHandle;
        error_ = error;
        return OpenOutcome::Failed;
    }
    const std::string server = ParameterOf(fresh.get(), "server_encoding");
    serverEncodings.Set(connString_, server);
    const std::string wanted = ClientEncodingFor(server);
    // One bounded round trip, not echoed: the server-side limits, and the
    // client encoding only when the database changed encoding since the
    // last connection.
    const std::string set = VORN::SessionSettingsStatement(
        VORN::Config.dbTimeoutSeconds, PQserverVersion(fresh.get()),
        ParameterOf(fresh.get(), "client_encoding") != wanted ? wanted : std::string());
    PgResultHandle result;
    end = VORN::PgExecBounded(fresh.get(), set.c_str(), VORN::Config.dbTimeoutSeconds, &result, &error);
    if (end != VORN::PgWaitEnd::Answered || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        // The message comes in the client encoding still in force.
        const bool utf8 = ParameterOf(fresh.get(), "client_encoding") == "UTF8";
        error_ = end == VORN::PgWaitEnd::Answered ? Latin1Message(fresh.get(), utf8) : u_string(error);
        return OpenOutcome::Failed;
    }
    AdoptConnection(std::move(fresh), wanted == "UTF8");
    // The set-up step drops the connection when its wait is given up.
    return conn_ ? OpenOutcome::Usable : OpenOutcome::Failed;
}

pg_conn* cBD::Connect(int force, int /*unused*/) {
    error_ = "";
    if (connString_.empty()) {
        error_ = VORN::dbtext::kNoConnectionString;
        DBClose();
        return nullptr;
    }
    if (connString_.size() > kMaxConnectionString) {
        error_ = VORN::dbtext::kConnectionStringTooLong;
        DBClose();
        return nullptr;
    }

    if (force != 0) {
        // Forced: the held connection is finished, not handed back, and a
        // new one opened.
        Drop();
        return Open() == OpenOutcome::Usable ? conn_.get() : nullptr;
    }

    if (conn_) {
        if (PQstatus(conn_.get()) == CONNECTION_OK) return conn_.get();
        // A broken connection is replaced; its message stays the error text
        // when the new one cannot even be allocated.
        error_ = PQerrorMessage(conn_.get());
        Drop();
        return Acquire() == OpenOutcome::Usable ? conn_.get() : nullptr;
    }

    OpenOutcome outcome = Acquire();
    if (outcome == OpenOutcome::NoHandle) error_ = VORN::dbtext::kConnectNullptr;
    return outcome == OpenOutcome::Usable ? conn_.get() : nullptr;
}

void cBD::SetarDadosConexao(pg_conn* /*conn*/) {
    if (queryText_ || noSetUp_) return;
    // The set-up statement of this system is empty; its outcome is ignored.
    exec2("", nullptr);
}

PgResultHandle cBD::exec(const char* text, int /*unused*/) {
    sqlState_.clear();
    commandRows_ = 0;
    pg_conn* conn = Connect(0);
    if (conn == nullptr) return PgResultHandle();
    if (text == nullptr) text = "";
    VORN::Console.DebugPrint3(echo_, "\n%s\n%s\n", "exec", text);
    const bool utf8 = utf8Client_;
    const std::string wire = utf8 ? u_string(text).Utf8Encoded() : std::string(text);
    PgResultHandle result;
    std::string error;
    VORN::PgWaitEnd end = VORN::PgExecBounded(conn, wire.c_str(), VORN::Config.dbTimeoutSeconds, &result, &error);
    if (end != VORN::PgWaitEnd::Answered) {
        // Dropped, not cancelled: the next statement starts afresh, exactly
        // as after a lost connection.
        Drop();
        error_ = error;
        return result;
    }
    resultsFromUtf8_ = utf8;
    ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        commandRows_ = std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
    } else if (result) {
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        sqlState_ = state != nullptr ? state : "";
    }
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && conn_) {
        error_ = Latin1Message(conn_.get(), utf8);
    }
    // The empty set-up statement answers "empty query", which is no fault.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) ForbidReuse();
    return result;
}

int cBD::exec2(const char* statement, PgResultHandle* slot) {
    if (slot != nullptr) slot->reset();
    u_string text(statement);
    if (text.is_utf8()) text.Utf8Decode();
    PgResultHandle result = exec(text.c_str());
    ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return -1;
    int rows = PQntuples(result.get());
    if (slot != nullptr) *slot = std::move(result);
    return rows;
}

void cBD::resClear(PgResultHandle* slot) {
    if (slot != nullptr) slot->reset();
}

void cBD::DBClose() {
    std::lock_guard<std::mutex> lock(closeLock_);
    if (conn_ && heldPooled_) {
        VORN::GiveBackConnection(heldString_, VORN::IdleConnection{std::move(conn_), utf8Client_}, !failed_);
    }
    conn_.reset();
    utf8Client_ = false;
    failed_ = false;
}

void cBD::Drop() {
    ForbidReuse();
    DBClose();
}

bool cBD::StandardConformingStrings() const {
    if (!conn_) return false;
    const char* value = PQparameterStatus(conn_.get(), "standard_conforming_strings");
    return value != nullptr && std::strcmp(value, "on") == 0;
}
