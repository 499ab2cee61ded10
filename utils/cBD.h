#pragma once
// Database object beneath a reader: the PostgreSQL connection, its
// connection string, the last error text, statement sending, raw value
// reading and the column list of the UPDATE builder.
//
// One object belongs to one thread at a time. It owns its connection and
// every result it keeps; results handed out through a slot belong to the
// holder of the slot.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/u_string.h"
#include "utils/pg_handles.h"

// One column of the statement under construction.
struct cBDColumn {
    std::string name;         // lower-cased and trimmed
    std::string sql;          // complete SQL text of the value
    bool quotedText = false;  // sql is a text literal made by Query_PutValue
};

class cBD {
public:
    // The connection string's limit; a longer one is refused, never cut.
    static constexpr std::size_t kMaxConnectionString = 1023;
    // Column names are worked on in a 256-byte field.
    static constexpr std::size_t kMaxColumnName = 255;

    // Value reading results of the GetValue family.
    static constexpr int kValueOk = 0;
    static constexpr int kNoValue = 6;       // no result, or the row lies outside it
    static constexpr int kMissingValue = 7;  // the result has no such column

    // Keeps the connection string; opens nothing. The name is not used.
    cBD(const char* connectionString, const char* name);
    // Hands the connection back, if one is held (see DBClose).
    ~cBD();
    cBD(const cBD&) = delete;
    cBD& operator=(const cBD&) = delete;

    // Forgets the connection (handing it back), the connection string, the
    // flags and the column list; the echo flag is read again from the
    // command line ("-dbg-db").
    void startup();

    // Replaces the connection string (null gives the empty one); a held
    // connection stays in use until it fails or is closed.
    void SetStrConn(const char* connectionString);
    const std::string& GetStrConn() const { return connString_; }

    // The role new connections announce (see utils/session.h); "" for an
    // ordinary connection. A held connection keeps the role it opened with.
    void SetRole(const std::string& role) { role_ = role; }

    // Returns the usable connection, taking one when needed; null on failure
    // with the error text set (libpq's message or one of the layer's texts).
    // force 0 reuses a healthy held connection and replaces a broken one;
    // any other value finishes the held one and always opens a new one. The
    // second argument is not used. Taking a connection means reusing an idle
    // one handed back with the same string (utils/conn_pool.h, not for a
    // connection of a role), or else opening one; the set-up step runs on
    // either.
    // Opening is bounded by the string's connect_timeout (10 s when it sets
    // none) and ends early, failing, when a stop is requested (see
    // exec). A new connection starts with the ISO date style, TCP
    // keepalives the string does not set itself, and the client encoding
    // chosen from the server's: LATIN1 for LATIN1 and SQL_ASCII databases,
    // UTF8 otherwise (texts then converted at this layer's boundary); one
    // bounded round trip, not echoed, then sets the server-side limits of
    // utils/session.h. When that round trip fails, so does the opening.
    pg_conn* Connect(int force, int unused = 0);

    // The set-up step run on every new connection: sends the (empty) set-up
    // statement unless the query-text or the no-set-up flag is set. Its
    // outcome is ignored.
    void SetarDadosConexao(pg_conn* conn);

    // Opens or reuses the connection and sends the text (as UTF-8 on a UTF8
    // connection; the echo shows it as given). Returns the result (null when
    // there is no connection). When the result is not a success, the error
    // text is the connection's message, or what the opening left. The wait
    // for the answer is bounded by the configured database time-out and, on
    // a thread whose waits are not stop-proof, ends when a stop is requested:
    // then the connection is dropped, the result is null and the error text
    // says which.
    VORN::PgResultHandle exec(const char* text, int unused = 0);

    // Sends the statement (converted from UTF-8 to Latin-1 when it is valid
    // UTF-8). Success: the number of rows (0 for commands); the result goes
    // into *slot when a slot is given, else it is released. Failure: -1, the
    // slot emptied and the error text set.
    int exec2(const char* statement, VORN::PgResultHandle* slot);

    // Releases the result of a slot and empties it.
    static void resClear(VORN::PgResultHandle* slot);

    // Hands the held connection back for reuse (utils/conn_pool.h) and
    // forgets it: kept idle when it saw no error since it was taken and is
    // idle outside a transaction, finished otherwise, and always finished
    // for a connection of a role (the claim session). Nothing when there is
    // none.
    void DBClose();
    // Finishes and forgets the held connection, never handing it back.
    void Drop();
    // Closing will finish the held connection instead of handing it back:
    // it saw an error (a failed statement, a broken wait), or it received a
    // result so large that libpq's receive buffer, which never shrinks,
    // would hold that memory for the connection's life.
    void ForbidReuse() { failed_ = true; }

    bool IsConnected() const { return conn_ != nullptr; }
    // True when the held connection reports standard_conforming_strings on,
    // that is when a backslash in a plain '...' literal is an ordinary
    // character. False without a connection.
    bool StandardConformingStrings() const;

    // The last error text; empty when the last operation recorded none.
    const u_string& GetError() const { return error_; }
    // The server's SQLSTATE of the last statement's error ("55P03": a lock
    // not available); empty after a success or when no server answered.
    const std::string& SqlState() const { return sqlState_; }
    // Rows the last successful statement affected or returned, as the
    // server counts them (PQcmdTuples); 0 when it failed.
    long long CommandRows() const { return commandRows_; }

    // The no-set-up flag: set, new connections skip the set-up step.
    void SetNaoMontarDadoDaConexao(bool value) { noSetUp_ = value; }
    // The query-text flag, set together with the reader's query-text mode.
    void SetQueryTextMode(bool value) { queryText_ = value; }
    bool EchoEnabled() const { return echo_; }
    // Turns the "-dbg-db" echo off (or back on) for this object's statements:
    // reads the daemon adds for its own bookkeeping are not echoed.
    void SetEcho(bool on) { echo_ = on; }
    // Whether the held connection's client encoding is UTF8 (texts are then
    // converted at this layer's boundary).
    bool ClientIsUtf8() const { return utf8Client_; }

    // Raw value reading from a result at (row, column). The value's text
    // goes into out: kValueOk (SQL NULL reads as the empty text), kNoValue
    // when there is no result or the row lies outside it, kMissingValue when
    // the column lies outside it; out is emptied on failure. Values of a
    // result from a UTF8 connection are turned into Latin-1, a character
    // Latin-1 cannot hold becoming '?'; *degraded (when given) tells whether
    // that happened.
    int GetValue(const pg_result* result, int row, const char* column, std::string& out,
                 bool* degraded = nullptr) const;
    int GetValue(const pg_result* result, int row, int column, std::string& out, bool* degraded = nullptr) const;
    // The value's text trimmed at both ends; empty when there is no value.
    u_string GetString(const pg_result* result, int row, const char* column, bool* degraded = nullptr) const;
    u_string GetString(const pg_result* result, int row, int column, bool* degraded = nullptr) const;
    // The leading integer of a value starting with a digit, '+' or '-'
    // (saturating at the int range); 0 for anything else or no value.
    int GetInt(const pg_result* result, int row, const char* column) const;
    int GetInt(const pg_result* result, int row, int column) const;
    // A bytea value decoded to its bytes in out: true on success (an empty
    // bytea gives true and no bytes); false with out emptied when there is
    // no value, the value is NULL or it cannot be decoded.
    bool GetBytes(const pg_result* result, int row, const char* column, std::string& out) const;

    // --- UPDATE builder -------------------------------------------------

    // Empties the column list and forgets any refused column.
    void Query_Mount_Init();
    // Position (from 1) of the name in the column list by exact comparison;
    // 0 when absent or null.
    int find_collum(const char* name) const;
    // Puts a column with its SQL text unchanged: a known (lower-cased,
    // trimmed) name keeps its place and takes the new value, a new one is
    // appended. Returns 0; -1 when the name is null or longer than 255 bytes
    // or the text is null: then nothing is put, the error text says why and
    // the refusal is remembered (BuilderError) until Query_Mount_Init.
    int Query_PutValueRAW(const char* name, const char* sqlText);
    // Puts a text value as a quoted literal: UTF-8 converted to Latin-1,
    // every apostrophe replaced by a blank. Results as Query_PutValueRAW.
    int Query_PutValue(const char* name, const char* text);
    int Query_PutValue(const char* name, const u_string& text);
    // As the text twin, but the bytes are taken as they are (no UTF-8
    // conversion).
    int Query_PutValue(const char* name, const std::string& bytes);
    // Puts a text read from the database only when its quoted literal holds
    // exactly its bytes (no UTF-8 conversion applies, no apostrophe, no NUL),
    // so that the statement stores what was read: 0 when put; 1 when left
    // out (nothing put); -1 as Query_PutValueRAW.
    int Query_PutValueAsRead(const char* name, const std::string& text);
    // Puts the decimal text of the value.
    int Query_PutValue(const char* name, int value);
    // Cuts the text to its first maxLength bytes when maxLength is above 0
    // and the text is longer, then as Query_PutValue.
    int Query_PutValue_MaxLength(const char* name, const char* text, int maxLength);

    // Writes "UPDATE <table> SET <name>=<value>,... " (no WHERE part) into
    // out. With backslashEscapes (the server reads backslashes in plain
    // literals as escapes), text literals holding a backslash are written as
    // E'...' with the backslashes doubled, so they keep their bytes; the
    // text is otherwise the same.
    void Query_Mount_UPDATE(const char* table, std::string* out, bool backslashEscapes = false) const;
    void Query_Mount_UPDATE(const char* table, u_string& out, bool backslashEscapes = false) const;

    const std::vector<cBDColumn>& Columns() const { return columns_; }
    // Why a column was refused since the last Query_Mount_Init; empty when
    // none was.
    const u_string& BuilderError() const { return builderError_; }

private:
    enum class OpenOutcome { Usable, Failed, NoHandle };
    OpenOutcome Acquire();
    OpenOutcome Open();
    void AdoptConnection(VORN::PgConnHandle conn, bool utf8);
    int PutColumn(const char* name, std::string sql, bool quotedText);
    int PutQuotedText(const char* name, std::string text, bool fromUtf8);

    std::vector<cBDColumn> columns_;
    VORN::PgConnHandle conn_;
    std::string connString_;
    std::string role_;
    u_string error_;
    std::string sqlState_;
    long long commandRows_ = 0;
    bool echo_ = false;
    bool queryText_ = false;
    bool noSetUp_ = false;
    // The held connection's client encoding is UTF8 (else LATIN1).
    bool utf8Client_ = false;
    // The held connection is not to be handed back (ForbidReuse).
    bool failed_ = false;
    // The string the held connection was made with, and whether it may be
    // handed back at all.
    std::string heldString_;
    bool heldPooled_ = false;
    // The last result came from a UTF8 connection: its texts are turned
    // into Latin-1 as they are read.
    bool resultsFromUtf8_ = false;
    u_string builderError_;
    std::mutex closeLock_;
};
