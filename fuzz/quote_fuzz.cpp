// The update builder's quoting of a text value, against the real database
// of scripts/test.sh (TRELVANO_TEST_PGHOST, TRELVANO_TEST_PGPORT). For any
// bytes given to DataReader::set:
// - the statement the builder makes is exactly one statement (the server's
//   extended protocol refuses more than one);
// - running it through the reader, as the senders do, changes the one row
//   and stores exactly the bytes ExpectedStored names, in every kind of
//   database the daemon meets;
// - given to DataReader::setAsRead, as a text read from the database, the
//   bytes are stored exactly as given or the column is left out.
// Each run makes its own databases and drops them at exit.

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/u_string.h"
#include "utils/DataReader.h"

namespace {

using fuzzsupport::Escaped;
using fuzzsupport::Require;

struct Database {
    const char* label;
    const char* encoding;  // the server encoding it is created with
    bool standardStrings;  // standard_conforming_strings
    std::string name;
    std::string conninfo;
    PGconn* conn = nullptr;  // ours, for arranging and reading back
};

// Never destroyed: the exit handler that drops the databases needs it.
std::vector<Database>& Databases() {
    static auto* all = new std::vector<Database>{
        {"latin1", "LATIN1", true, {}, {}},
        {"utf8", "UTF8", true, {}, {}},
        {"sqlascii", "SQL_ASCII", true, {}, {}},
        // Backslashes in literals are escapes here; the builder writes E'...'.
        {"oldstrings", "LATIN1", false, {}, {}},
    };
    return *all;
}

std::string ServerConninfo(const std::string& dbname) {
    const char* host = std::getenv("TRELVANO_TEST_PGHOST");
    const char* port = std::getenv("TRELVANO_TEST_PGPORT");
    return std::string("host=") + (host ? host : "") + " port=" + (port ? port : "5432") + " dbname=" + dbname +
           " user=postgres";
}

std::string Utf8Of(const std::string& latin1) {
    std::string out;
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The bytes a database stores for text given to DataReader::set.
// The value ends at its first NUL (it travels as C text); valid UTF-8
// becomes Latin-1, a character Latin-1 cannot hold becoming "?"; an
// apostrophe becomes a blank; then the statement as a whole, when it is
// still valid UTF-8, is converted once more (the reader converts every
// statement it runs, and the text around the value is ASCII). A LATIN1 or
// SQL_ASCII database stores the resulting Latin-1 bytes; a database of any
// other encoding stores those characters in its own encoding (here UTF8).
std::string ExpectedStored(const std::string& given, const std::string& serverEncoding) {
    std::string text = given.substr(0, given.find('\0'));
    text = fuzzsupport::ReferenceLatin1(text);
    std::replace(text.begin(), text.end(), '\'', ' ');
    text = fuzzsupport::ReferenceLatin1(text);
    if (serverEncoding == "LATIN1" || serverEncoding == "SQL_ASCII") return text;
    Require(serverEncoding == "UTF8", "a database encoding the expectation knows", serverEncoding);
    return Utf8Of(text);
}

PGresult* Run(PGconn* conn, const std::string& sql, ExecStatusType expected) {
    PGresult* r = PQexec(conn, sql.c_str());
    Require(PQresultStatus(r) == expected, "the arranging statement runs", sql + ": " + PQerrorMessage(conn));
    return r;
}

void RunCommand(PGconn* conn, const std::string& sql) {
    PQclear(Run(conn, sql, PGRES_COMMAND_OK));
}

std::string Single(PGconn* conn, const std::string& sql) {
    PGresult* r = Run(conn, sql, PGRES_TUPLES_OK);
    Require(PQntuples(r) == 1, "one row", sql);
    std::string v(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0)));
    PQclear(r);
    return v;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The stored bytes of row 1, in the database's own encoding.
std::string StoredBytes(PGconn* conn) {
    return FromHex(
        Single(conn, "SELECT encode(convert_to(v, getdatabaseencoding()), 'hex') FROM fz WHERE id = 1"));
}

void CheckUntouched(const Database& db, const std::string& given) {
    Require(Single(db.conn, "SELECT count(*) || ':' || max(v) FILTER (WHERE id = 2) FROM fz") == "2:other",
            "no other row changes", std::string(db.label) + ": " + Escaped(given));
}

void Reset(const Database& db) {
    RunCommand(db.conn, "UPDATE fz SET v = 'reset' WHERE id = 1");
}

void DropAll() {
    PGconn* admin = PQconnectdb(ServerConninfo("postgres").c_str());
    for (Database& db : Databases()) {
        if (db.conn) PQfinish(db.conn);
        db.conn = nullptr;
        if (!db.name.empty() && PQstatus(admin) == CONNECTION_OK) {
            PQclear(PQexec(admin, ("DROP DATABASE IF EXISTS " + db.name + " WITH (FORCE)").c_str()));
        }
    }
    PQfinish(admin);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::getenv("TRELVANO_TEST_PGHOST") == nullptr) {
        std::fprintf(stderr,
                     "quote_fuzz needs the test server: TRELVANO_TEST_PGHOST is not set "
                     "(run it through scripts/fuzz.sh under scripts/test.sh)\n");
        std::exit(1);
    }
    PGconn* admin = PQconnectdb(ServerConninfo("postgres").c_str());
    Require(PQstatus(admin) == CONNECTION_OK, "the test server answers", PQerrorMessage(admin));
    std::atexit(DropAll);
    for (Database& db : Databases()) {
        db.name = "fz_" + std::to_string(getpid()) + "_" + db.label;
        RunCommand(admin, "CREATE DATABASE " + db.name + " TEMPLATE template0 ENCODING '" + db.encoding +
                              "' LC_COLLATE 'C' LC_CTYPE 'C'");
        if (!db.standardStrings) {
            RunCommand(admin, "ALTER DATABASE " + db.name + " SET standard_conforming_strings = off");
        }
        db.conninfo = ServerConninfo(db.name);
        db.conn = PQconnectdb(db.conninfo.c_str());
        Require(PQstatus(db.conn) == CONNECTION_OK, "the fuzz database answers", PQerrorMessage(db.conn));
        // The daemon's client encoding: statements are Latin-1 bytes.
        Require(PQsetClientEncoding(db.conn, "LATIN1") == 0, "client encoding LATIN1", PQerrorMessage(db.conn));
        RunCommand(db.conn, "CREATE TABLE fz (id integer PRIMARY KEY, v text, w timestamp)");
        RunCommand(db.conn, "INSERT INTO fz VALUES (1, 'reset'), (2, 'other')");
    }
    PQfinish(admin);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string given(reinterpret_cast<const char*>(data), size);
    for (const Database& db : Databases()) {
        const std::string expected = ExpectedStored(given, db.encoding);
        const std::string where = std::string(db.label) + ": " + Escaped(given);

        // As the senders write a value: the reader's own connection.
        Reset(db);
        {
            VORN::DataReader reader("quote_fuzz");
            reader.Connect(u_string(db.conninfo));
            reader.InsertOrUpdateInit();
            reader.set("v", u_string(given));
            const int rc = reader.Update("fz", 1);
            Require(rc == 0 && !reader.HasError(), "the update runs", where + ": " + reader.GetError().str());
        }
        const std::string stored = StoredBytes(db.conn);
        Require(stored == expected, "the database stores exactly the expected bytes",
                where + "\nstored   " + Escaped(stored) + "\nexpected " + Escaped(expected));
        CheckUntouched(db, given);

        // As a text read from the database is written back: either the
        // column is left out and the row keeps its value, or the database
        // stores exactly the bytes given (as its own encoding holds them).
        Reset(db);
        {
            VORN::DataReader reader("quote_fuzz");
            reader.Connect(u_string(db.conninfo));
            reader.InsertOrUpdateInit();
            reader.setNow("w");
            reader.setAsRead("v", VORN::DbText(u_string(given)));
            const int rc = reader.Update("fz", 1);
            Require(rc == 0 && !reader.HasError(), "the update runs", where + ": " + reader.GetError().str());
            const std::string asRead = std::string(db.encoding) == "UTF8" ? Utf8Of(given) : given;
            const std::string kept = StoredBytes(db.conn);
            Require(reader.LeftOut().empty() ? kept == asRead : kept == "reset",
                    "a text read is stored byte for byte or not at all",
                    where + "\nstored " + Escaped(kept) + "\nleft out " + std::to_string(reader.LeftOut().size()));
            // ASCII without an apostrophe or a NUL is always written.
            const bool plain = std::all_of(given.begin(), given.end(), [](char c) {
                return c != '\0' && c != '\'' && static_cast<unsigned char>(c) < 0x80;
            });
            Require(!plain || reader.LeftOut().empty(), "plain ASCII is written back", where);
        }

        // The statement text, run where only one statement is allowed. It is
        // converted as the reader converts what it runs. Where backslashes
        // are escapes the reader writes the literal another way when it runs
        // it, so the captured text is not the one that runs there.
        if (!db.standardStrings) continue;
        VORN::DataReader capture("quote_fuzz");
        capture.Connect(u_string(db.conninfo));
        capture.setModeQueryString(true);
        capture.InsertOrUpdateInit();
        capture.set("v", u_string(given));
        capture.Update("fz", 1);
        const std::string statement = fuzzsupport::ReferenceLatin1(capture.getQueryString().str());
        Reset(db);
        PGresult* r = PQexecParams(db.conn, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        const bool one = PQresultStatus(r) == PGRES_COMMAND_OK && std::string(PQcmdTuples(r)) == "1";
        const std::string why = PQerrorMessage(db.conn);
        PQclear(r);
        Require(one, "the statement is exactly one statement and changes one row",
                where + "\n" + Escaped(statement) + "\n" + why);
        Require(StoredBytes(db.conn) == expected, "the statement alone stores the expected bytes", where);
        CheckUntouched(db, given);
    }
    return 0;
}
