#pragma once
// A named database reader for one unit of work: connection string,
// statements, the result of the last statement with its row cursor, typed
// getters, and the UPDATE builder.
//
// The connection opens lazily: Connect only records the connection string;
// the first statement takes one, later statements reuse it while it is
// healthy, and Close, every Update and destruction hand it back; the next
// statement takes one again. Taking one means reusing an idle connection
// that an earlier reader with the same string handed back, when one passes
// the checks of utils/conn_pool.h, or else opening a new one; either way
// the set-up step runs on it first. Handing back keeps a connection that
// saw no error and stands idle outside a transaction for the next reader,
// and finishes any other. Texts travel as Latin-1.
//
// Failures are reported by result and by the error text (HasError /
// GetError); nothing is thrown and nothing is logged, apart from the
// statement echo that the "-dbg-db" argument switches on.

#include <memory>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/u_string.h"
#include "utils/pg_handles.h"

class cBD;

namespace VORN {

// One column assigned through the builder, in plain form.
struct DataReaderCol {
    enum Kind { Text = 0, Integer = 1, Real = 2, DateTime = 3, Expression = 4, WideInteger = 5 };
    u_string name;   // as passed by the caller
    u_string value;  // before quoting: the text, the decimal digits, "NOW()"
    int kind = Text;
};

// A text read from the database as Latin-1, and whether characters were lost
// on the way (a character Latin-1 cannot hold, in a database of another
// encoding, became '?'). Written back, such a text would replace the stored
// original with the degraded copy.
struct DbText {
    DbText() = default;
    DbText(u_string value, bool lost = false) : text(std::move(value)), degraded(lost) {}  // NOLINT
    DbText(const char* value) : text(value) {}                                             // NOLINT
    u_string text;
    bool degraded = false;
};

class DataReader {
public:
    // A reader with no database object yet; the name shows in no output.
    explicit DataReader(const char* name);
    // Hands the connection back and releases the result and the database
    // object.
    ~DataReader();
    DataReader(const DataReader&) = delete;
    DataReader& operator=(const DataReader&) = delete;

    // Records the connection string; opens nothing. 0 when a database object
    // was created, 1 when the existing one only got the new string (a held
    // connection stays in use until it fails or is closed). A string that
    // is empty or longer than 1023 characters is not refused here: the
    // first statement fails with the matching error text.
    int Connect(u_string connectionString);

    // Drops the result and hands the connection back (see above); the
    // connection string is kept, so the next statement takes one again.
    void Close();

    // Hands the connection back as Close does, but keeps the result and the
    // cursor: libpq holds the whole result in memory, so the rows can be
    // read on while another reader uses the connection.
    void ReleaseConnection();

    // Runs one statement. Its waits are bounded and end early on a stop
    // request, as cBD::Connect and cBD::exec describe; such an end is a
    // failure like a lost connection. The statement, when valid UTF-8, is first
    // converted to Latin-1 in place (the caller's string changes). Returns
    // the number of rows (0 for commands, and in query-text mode, where the
    // statement is only captured); -1 on failure with the error text set
    // (also before Connect: "Conecte primeiro"). The cursor stands before
    // the first row.
    int exec(u_string& statement);
    // As above, converting a copy.
    int exec(const u_string& statement);
    // Formats the statement printf-style (no length limit) and runs it as
    // exec does. -1 without running anything when formatting fails; the
    // error text, result and cursor then stay as they were.
    int execFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // As exec, but never echoed under "-dbg-db": for the statements the
    // daemon adds for its own safety, which are not part of what the echo
    // shows of its work.
    int execUnechoed(const u_string& statement);

    // The server's SQLSTATE of the last failed statement (e.g. "55P03", a
    // lock not available); empty after a success or when no server answered.
    const std::string& SqlState() const { return sqlState_; }

    // True while the error text is not empty.
    bool HasError() const { return !error_.empty(); }
    // The error text of the last operation that recorded one.
    const u_string& GetError() const { return error_; }

    // Moves to the next row: true while that row exists.
    bool Read();
    // True when a result is held and the cursor is not past its last row.
    bool HasRows() const;

    // Value of a column in the current row. Text: trimmed; empty when there
    // is no value (no result, no current row, no such column) or for NULL.
    u_string GetString(const char* column);
    u_string GetString(int column);
    // As GetString, with whether the text lost characters on its way to
    // Latin-1.
    DbText GetText(const char* column);
    // Integer: the leading integer of a value starting with a digit, '+' or
    // '-', saturating at the int range; 0 otherwise (NULL, "t", blanks
    // first, no value).
    int GetInt(const char* column);
    int GetInt(int column);
    // GetInt(column) > 0.
    bool GetBool(const char* column);
    // Date-time: "YYYY-MM-DD HH:MM:SS..." or "YYYY-MM-DD". The all-zero
    // value when there is no value, for NULL, for any other length, and for
    // a value longer than the read field (40 bytes by name, 100 by number).
    VORN::sDateTime GetDateTime(const char* column);
    VORN::sDateTime GetDateTime(int column);
    u_string operator[](const char* column) { return GetString(column); }
    u_string operator[](int column) { return GetString(column); }
    // The current row's bytea value decoded to raw bytes in out; false (out
    // emptied) when there is no value (no row, missing column, NULL) or it
    // cannot be decoded.
    bool GetBytes(const char* column, std::string& out);

    // Query-text mode: statements and updates are captured (getQueryString)
    // instead of run. The second argument is not used.
    void setModeQueryString(bool mode, bool unused = false);
    u_string getQueryString() const { return capturedStatement_; }

    // --- UPDATE builder -------------------------------------------------
    // A setter whose column is refused (null, or a name over 255 bytes) or
    // that runs before Connect sets the error text and assigns nothing; an
    // Update after a refused column fails with 1 and runs nothing.

    // Starts a new statement: empties the columns and drops the current
    // result. Before Connect only sets the error text "Conecte primeiro".
    void InsertOrUpdateInit();
    // A text value (quoted; UTF-8 converted to Latin-1; apostrophes become
    // blanks).
    void set(u_string column, u_string value);
    // A text read from the database, assigned only when the statement will
    // store exactly the text read; otherwise (it lost characters when read,
    // or it is valid UTF-8 beyond ASCII, which set converts, or holds an
    // apostrophe, which set turns into a blank) nothing is assigned, the
    // stored original stays as it is, and LeftOut() names the column.
    void setAsRead(u_string column, const DbText& value);
    // The columns setAsRead left out since InsertOrUpdateInit, each as
    // "<column> (<why>)".
    const std::vector<std::string>& LeftOut() const { return leftOut_; }
    // A text value cut to its first maxLength bytes when maxLength is above
    // 0 and the value is longer.
    void set_char_maxlength(u_string column, u_string value, int maxLength);
    // asText false: the decimal number; true: its decimal text, quoted.
    void set(u_string column, int value, bool asText);
    // The expression NOW().
    void setNow(u_string column);

    // Update(table, " id=%d;\n", id).
    int Update(u_string table, int id);
    // Assembles "UPDATE <table> SET <columns>  WHERE <where>", runs it and
    // hands the connection back. 0 on success (also when no row matches, and in
    // query-text mode, where the text is only captured); 1 when the
    // statement or the connection failed (error text set); -1 when the
    // WHERE text cannot be formatted (error text empty, nothing run). The
    // columns stay assigned for a retry. When the connection reports
    // standard_conforming_strings off, text values holding a backslash go
    // out as E'...' with the backslashes doubled, so that they keep their
    // bytes and cannot end their literal; otherwise (and in query-text mode)
    // the text is exactly as assembled.
    int Update(u_string table, const char* whereFormat, ...) __attribute__((format(printf, 3, 4)));

    // Rows the last Update changed: 0 when it matched none (the row is gone),
    // -1 when it failed, ran nothing or was only captured.
    long long UpdatedRows() const { return updatedRows_; }

    // Position (from 1) of the column among the assigned ones, letter case
    // ignored; 0 when absent.
    int colSearch(const char* column) const;

    // The database object; null before Connect.
    cBD* Database() const { return db_.get(); }

private:
    int Run(u_string& statement);
    bool PutChecked(int putResult);
    void Record(const u_string& column, const u_string& value, int kind);
    int UpdateFormatted(const u_string& table, const std::string& where);
    VORN::sDateTime DateTimeOf(int status, const std::string& text, std::size_t field) const;

    u_string error_;
    std::string sqlState_;
    long long updatedRows_ = -1;
    int rowCount_ = 0;
    int currentRow_ = -1;
    bool queryTextMode_ = false;
    u_string capturedStatement_;
    u_string name_;
    PgResultHandle result_;
    std::unique_ptr<cBD> db_;
    std::vector<DataReaderCol> columns_;
    std::vector<std::string> leftOut_;
};

}  // namespace VORN
