#include "utils/cBD.h"

#include <libpq-fe.h>

#include <cstring>

#include "platform/console.h"
#include "utils/db_texts.h"
#include "utils/session.h"

using VORN::PgConnHandle;
using VORN::PgResultHandle;

cBD::cBD(const char* connectionString, const char* /*name*/) {
    startup();
    SetStrConn(connectionString);
}

cBD::~cBD() { DBClose(); }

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

void cBD::AdoptConnection(PgConnHandle conn) {
    conn_ = std::move(conn);
    // The daemon's texts are Latin-1 in both directions.
    PQsetClientEncoding(conn_.get(), "LATIN1");
    SetarDadosConexao(conn_.get());
}

cBD::OpenOutcome cBD::Open(bool resetOnFailure) {
    std::vector<VORN::SessionKeyword> keywords;
    std::string parseError;
    if (!VORN::MergedConnectionKeywords(connString_, role_, &keywords, &parseError)) {
        error_ = parseError;
        return OpenOutcome::Failed;
    }
    std::vector<const char*> keys, values;
    for (const auto& k : keywords) {
        keys.push_back(k.keyword.c_str());
        values.push_back(k.value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PgConnHandle fresh(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!fresh) return OpenOutcome::NoHandle;
    if (PQstatus(fresh.get()) == CONNECTION_OK) {
        AdoptConnection(std::move(fresh));
        return OpenOutcome::Usable;
    }
    error_ = PQerrorMessage(fresh.get());
    // One more attempt is made, but the statement fails either way: the
    // caller sees the first failure and the next statement starts afresh.
    if (resetOnFailure) PQreset(fresh.get());
    return OpenOutcome::Failed;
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
        DBClose();
        return Open(false) == OpenOutcome::Usable ? conn_.get() : nullptr;
    }

    if (conn_) {
        if (PQstatus(conn_.get()) == CONNECTION_OK) return conn_.get();
        // A broken connection is replaced; its message stays the error text
        // when the new one cannot even be allocated.
        error_ = PQerrorMessage(conn_.get());
        DBClose();
        return Open(false) == OpenOutcome::Usable ? conn_.get() : nullptr;
    }

    OpenOutcome outcome = Open(true);
    if (outcome == OpenOutcome::NoHandle) error_ = VORN::dbtext::kConnectNullptr;
    return outcome == OpenOutcome::Usable ? conn_.get() : nullptr;
}

void cBD::SetarDadosConexao(pg_conn* /*conn*/) {
    if (queryText_ || noSetUp_) return;
    // The set-up statement of this system is empty; its outcome is ignored.
    exec2("", nullptr);
}

PgResultHandle cBD::exec(const char* text, int /*unused*/) {
    pg_conn* conn = Connect(0);
    if (conn == nullptr) return PgResultHandle();
    if (text == nullptr) text = "";
    VORN::Console.DebugPrint3(echo_, "\n%s\n%s\n", "exec", text);
    PgResultHandle result(PQexec(conn, text));
    ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && conn_) {
        error_ = PQerrorMessage(conn_.get());
    }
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
    conn_.reset();
}

bool cBD::StandardConformingStrings() const {
    if (!conn_) return false;
    const char* value = PQparameterStatus(conn_.get(), "standard_conforming_strings");
    return value != nullptr && std::strcmp(value, "on") == 0;
}
