#pragma once
// A fresh database per test, copied from the schema template that
// scripts/test.sh prepares (trelvano_tpl), and dropped afterwards.
// Tests use libpq directly here to arrange and inspect rows: it is the real
// server either way, and it keeps the checks independent of the code under
// test.

#include <memory>
#include <string>
#include <vector>

struct pg_conn;

namespace testsupport {

// Socket directory and port of the test server, from TRELVANO_TEST_PGHOST
// and TRELVANO_TEST_PGPORT. Tests fail with a clear message when unset.
std::string PgHost();
std::string PgPort();

// A connection string that leads nowhere: a socket directory with no server
// in it, so every connection attempt fails at once.
std::string UnreachableConnectionString(const std::string& socketDir, const std::string& extra = "");

// SQL expression for the bytes as a bytea value: decode('<hex>','hex').
std::string Bytea(const std::string& bytes);
// SQL expression for a UTF-8 text, whatever the client encoding:
// convert_from(decode('<hex>','hex'),'UTF8').
std::string Utf8Text(const std::string& utf8);

class TestDatabase {
public:
    // Creates the database on the test server; fails the test on error.
    TestDatabase();
    // The same on another server (socket directory or host, and port) that
    // holds the trelvano_tpl template, e.g. a test's own cluster.
    TestDatabase(const std::string& host, const std::string& port);
    // A database of that encoding (locale C), made from template0 with
    // db/schema.sql loaded, instead of a copy of the LATIN1 template.
    explicit TestDatabase(const std::string& encoding);
    ~TestDatabase();  // drops it (WITH FORCE)
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& Name() const { return name_; }
    // libpq connection string of this database.
    const std::string& ConnectionString() const { return conninfo_; }

    // Runs SQL (client encoding LATIN1); fails the test on error.
    void Exec(const std::string& sql);
    // Runs a query and returns the first column of the first row, or
    // "<NULL>" for SQL NULL, "<NOROW>" when there is no row.
    std::string Scalar(const std::string& sql);
    // All rows, each as the values of its columns ("<NULL>" for NULL).
    std::vector<std::vector<std::string>> Rows(const std::string& sql);
    // Inserts and returns the id (the statement must end in RETURNING id).
    int InsertId(const std::string& sql);
    // Drops the test's own connection, so that the next statement opens a
    // new one: needed after the server was restarted under it.
    void Reconnect();
    // Sets the database's default of a server setting (ALTER DATABASE ...
    // SET); connections opened afterwards start with it.
    void SetDefault(const std::string& setting, const std::string& value);

private:
    pg_conn* Conn();
    std::string admin_;  // connection string of the server's postgres database
    std::string name_;
    std::string conninfo_;
    pg_conn* conn_ = nullptr;
};

// A session of its own that runs statements in a transaction it keeps open
// ("LOCK TABLE ...", "SELECT ... FOR UPDATE"), as an idle-in-transaction
// program does, holding their locks until Release or destruction. Fails the
// test when a statement fails.
class HeldLocks {
public:
    HeldLocks(const std::string& conninfo, const std::vector<std::string>& statements);
    ~HeldLocks();  // releases
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;
    // Ends the transaction and the session; the locks go.
    void Release();

private:
    pg_conn* conn_ = nullptr;
};

// The number of backends of the database whose application_name starts with
// prefix, in all and (*waiting) of them waiting on a lock.
int BackendsNamed(TestDatabase& db, const std::string& prefix, int* waiting = nullptr);

}  // namespace testsupport
