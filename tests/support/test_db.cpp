/*
 * Gives each test its own PostgreSQL database on the shared test server, with small libpq helpers
 * around it. TestDatabase names a new database after the process id and a counter, creates it over
 * an admin connection to the postgres database, and force-drops it on destruction. Conn opens its
 * own connection lazily and reopens it after a break. Exec, Rows, Scalar and InsertId all go
 * through Conn. HeldLocks keeps one transaction open so its locks last until released, and
 * BackendsNamed counts sessions by application name.
 */
#include "support/test_db.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testsupport {

namespace {

std::string EnvOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string ServerConninfo(const std::string& host, const std::string& port, const std::string& dbname) {
    // Every connection uses user postgres; only dbname separates the admin connection from a test
    // database's connection.
    return "host=" + host + " port=" + port + " dbname=" + dbname + " user=postgres";
}

void AdminExec(const std::string& admin, const std::string& sql) {
    // Each admin statement opens and closes its own connection, so no connection to the postgres
    // database stays open between calls.
    PGconn* c = PQconnectdb(admin.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        ADD_FAILURE() << "test server unreachable: " << PQerrorMessage(c);
        PQfinish(c);
        return;
    }
    PGresult* r = PQexec(c, sql.c_str());
    // Only PGRES_COMMAND_OK counts as success, so admin SQL must be a command such as CREATE,
    // ALTER or DROP, not a query.
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
    }
    PQclear(r);
    PQfinish(c);
}

}  // namespace

std::string PgHost() {
    std::string h = EnvOr("TRELVANO_TEST_PGHOST");
    if (h.empty()) {
        // A missing host fails the test but still returns "", so the caller goes on with an empty
        // host.
        ADD_FAILURE() << "TRELVANO_TEST_PGHOST is not set: run the tests through scripts/test.sh";
    }
    return h;
}

std::string PgPort() {
    std::string p = EnvOr("TRELVANO_TEST_PGPORT");
    return p.empty() ? "5432" : p;
}

std::string UnreachableConnectionString(const std::string& socketDir, const std::string& extra) {
    // connect_timeout=2 limits the attempt to about two seconds, and any extra options are
    // appended after a single space.
    return "host=" + socketDir + " port=5999 dbname=x user=postgres connect_timeout=2" +
           (extra.empty() ? "" : " " + extra);
}

std::string Bytea(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        // Each byte becomes two lowercase hex digits: "A\n" (0x41, 0x0a) gives "410a".
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // Since only hex digits appear in the literal, any byte, quotes included, reaches the server
    // unchanged.
    return "decode('" + hex + "','hex')";
}

std::string Utf8Text(const std::string& utf8) {
    // The server decodes the bytes as UTF-8, so the Latin-1 client encoding set in Conn does not
    // alter them on the way.
    return "convert_from(" + Bytea(utf8) + ",'UTF8')";
}

TestDatabase::TestDatabase() : TestDatabase(PgHost(), PgPort()) {}

TestDatabase::TestDatabase(const std::string& host, const std::string& port) {
    static std::atomic<int> counter{0};
    // The process id plus a per-process counter keeps names apart across parallel test processes
    // and within one: the third database made by process 812 is t_812_2.
    name_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin_ = ServerConninfo(host, port, "postgres");
    // Cloning trelvano_tpl gives the new database the schema without loading any SQL.
    AdminExec(admin_, "CREATE DATABASE " + name_ + " TEMPLATE trelvano_tpl");
    conninfo_ = ServerConninfo(host, port, name_);
}

TestDatabase::TestDatabase(const std::string& encoding) {
    static std::atomic<int> counter{0};
    // A counter of its own and the te_ prefix keep these names apart from the template-based ones.
    name_ = "te_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin_ = ServerConninfo(PgHost(), PgPort(), "postgres");
    // Choosing an encoding needs template0, and the C locale is accepted with any encoding, where
    // another locale might reject it.
    AdminExec(admin_, "CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING '" + encoding +
                          "' LC_COLLATE 'C' LC_CTYPE 'C'");
    conninfo_ = ServerConninfo(PgHost(), PgPort(), name_);
    std::ifstream schema(TRELVANO_SOURCE_DIR "/db/schema.sql", std::ios::binary);
    std::string sql((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
    if (sql.empty()) ADD_FAILURE() << "db/schema.sql cannot be read";
    // template0 carries no tables, so the schema file is sent through Exec as one multi-statement
    // string.
    Exec(sql);
}

void TestDatabase::SetDefault(const std::string& setting, const std::string& value) {
    // ALTER DATABASE ... SET applies only to sessions started later, so the open connection is
    // closed and Conn reopens with the new default.
    AdminExec(admin_, "ALTER DATABASE " + name_ + " SET " + setting + " = '" + value + "'");
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

TestDatabase::~TestDatabase() {
    if (conn_) PQfinish(conn_);
    // WITH (FORCE) ends sessions still attached, such as a daemon's, which would otherwise block
    // the drop.
    AdminExec(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

void TestDatabase::Reconnect() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

pg_conn* TestDatabase::Conn() {
    // A connection that has gone bad, for example after the server restarts, is replaced here on
    // the next use.
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        if (conn_) PQfinish(conn_);
        conn_ = PQconnectdb(conninfo_.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            ADD_FAILURE() << "cannot connect to " << name_ << ": " << PQerrorMessage(conn_);
        }
        // With LATIN1 as the client encoding, the server converts between its own encoding and the
        // Latin-1 bytes the tests send and read.
        PQsetClientEncoding(conn_, "LATIN1");
    }
    return conn_;
}

void TestDatabase::Exec(const std::string& sql) {
    PGresult* r = PQexec(Conn(), sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    // Either status counts as success, so Exec can also run statements that return rows; those
    // rows are discarded.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
    }
    PQclear(r);
}

std::vector<std::vector<std::string>> TestDatabase::Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    PGresult* r = PQexec(Conn(), sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
        PQclear(r);
        return rows;
    }
    for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r); ++j) {
            // NULL becomes the literal <NULL>, which keeps it distinct from an empty string in
            // comparisons.
            row.push_back(PQgetisnull(r, i, j) ? "<NULL>"
                                               : std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
        }
        rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
}

std::string TestDatabase::Scalar(const std::string& sql) {
    auto rows = Rows(sql);
    // <NOROW> marks a result without rows or columns, distinct from <NULL> for a NULL value.
    if (rows.empty() || rows[0].empty()) return "<NOROW>";
    return rows[0][0];
}

int TestDatabase::InsertId(const std::string& sql) {
    std::string v = Scalar(sql);
    // atoi gives 0 for <NOROW> or other non-numeric text, so 0 means no id came back.
    return std::atoi(v.c_str());
}

HeldLocks::HeldLocks(const std::string& conninfo, const std::vector<std::string>& statements)
    : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn_);
    // BEGIN first puts every statement into one open transaction, so the locks they take stay held
    // until Release ends the connection.
    std::vector<std::string> all{"BEGIN"};
    all.insert(all.end(), statements.begin(), statements.end());
    for (const std::string& sql : all) {
        PGresult* r = PQexec(conn_, sql.c_str());
        ExecStatusType st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
        PQclear(r);
    }
}

HeldLocks::~HeldLocks() {
    Release();
}

void HeldLocks::Release() {
    // Closing without COMMIT ends the transaction and frees its locks; conn_ is set to null, so a
    // second Release or the destructor does nothing.
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
}

int BackendsNamed(TestDatabase& db, const std::string& prefix, int* waiting) {
    // Each call is a transaction of its own, so the statistics are fresh.
    const auto rows = db.Rows(
        "SELECT count(*), count(*) FILTER (WHERE wait_event_type = 'Lock') FROM pg_stat_activity "
        "WHERE datname = current_database() AND starts_with(application_name, '" +
        prefix + "')");
    // -1 means the query failed, and in that case waiting is left untouched.
    if (rows.empty()) return -1;
    // waiting counts only sessions whose wait_event_type is Lock, that is, sessions blocked behind
    // a lock such as one a HeldLocks holds.
    if (waiting != nullptr) *waiting = std::atoi(rows[0][1].c_str());
    return std::atoi(rows[0][0].c_str());
}

}  // namespace testsupport
