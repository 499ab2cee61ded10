// Raw value reading of the database object.

#include <libpq-fe.h>

#include "platform/strutil.h"
#include "utils/cBD.h"

namespace {

// Finds the cell (row, column) of a result. Positions are checked here, not
// left to libpq, which would print a notice for every position outside.
int Locate(const pg_result* result, int row, int column) {
    // The row is checked first, so a null result or a row outside gives kNoValue even when the
    // column is also outside.
    if (result == nullptr || row < 0 || row >= PQntuples(result)) return cBD::kNoValue;
    if (column < 0 || column >= PQnfields(result)) return cBD::kMissingValue;
    return cBD::kValueOk;
}

// The -1 for an unknown name, which PQfnumber also returns, is then reported by Locate as
// kMissingValue.
int ColumnNumber(const pg_result* result, const char* column) {
    if (result == nullptr || column == nullptr) return -1;
    return PQfnumber(result, column);
}

int Copy(const pg_result* result, int row, int column, std::string& out) {
    // Cleared first, so every failing status leaves out empty.
    out.clear();
    int status = Locate(result, row, column);
    if (status != cBD::kValueOk) return status;
    // The length is taken from libpq, so a value holding NUL bytes is copied whole.
    out.assign(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
    return cBD::kValueOk;
}

int IntOf(const std::string& text) {
    // utils_atoi gives 0 unless the text starts with a digit, '+' or '-',
    // and saturates beyond the int range.
    return utils_atoi(text.c_str());
}

}  // namespace

int cBD::GetValue(const pg_result* result, int row, const char* column, std::string& out, bool* degraded) const {
    return GetValue(result, row, ColumnNumber(result, column), out, degraded);
}

int cBD::GetValue(const pg_result* result, int row, int column, std::string& out, bool* degraded) const {
    // Reset first, so it is false on every failing status.
    if (degraded != nullptr) *degraded = false;
    int status = Copy(result, row, column, out);
    if (status == kValueOk && resultsFromUtf8_) {
        u_string text(std::move(out));
        bool whole = text.Utf8Decode();
        // degraded takes the negation of what Utf8Decode returned.
        if (degraded != nullptr) *degraded = !whole;
        out = std::move(text.str());
    }
    return status;
}

u_string cBD::GetString(const pg_result* result, int row, const char* column, bool* degraded) const {
    return GetString(result, row, ColumnNumber(result, column), degraded);
}

u_string cBD::GetString(const pg_result* result, int row, int column, bool* degraded) const {
    std::string text;
    // The status is ignored: a cell that is missing, outside or NULL gives an empty string, just
    // as an empty cell does.
    GetValue(result, row, column, text, degraded);
    utils_trim(text);
    return u_string(std::move(text));
}

int cBD::GetInt(const pg_result* result, int row, const char* column) const {
    std::string text;
    // On any failure the text is empty, so the result is 0.
    GetValue(result, row, column, text);
    return IntOf(text);
}

int cBD::GetInt(const pg_result* result, int row, int column) const {
    std::string text;
    GetValue(result, row, column, text);
    return IntOf(text);
}

bool cBD::GetBytes(const pg_result* result, int row, const char* column, std::string& out) const {
    out.clear();
    int number = ColumnNumber(result, column);
    if (Locate(result, row, number) != kValueOk) return false;
    // Unlike GetValue, a NULL cell is told apart from an empty one here. The bytes are not decoded
    // from UTF-8.
    if (PQgetisnull(result, row, number)) return false;
    std::size_t length = 0;
    VORN::PgMemHandle bytes(
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, number)), &length));
    // The unescaped buffer is held by the handle, so it is released on each return.
    if (!bytes) return false;
    out.assign(reinterpret_cast<const char*>(bytes.get()), length);
    return true;
}
