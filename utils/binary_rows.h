#pragma once
// Statements whose results come back in binary form. A bytea value then
// arrives as its raw bytes, held once inside the result, instead of as hex
// text twice its size that must be decoded into a third copy. The binary
// form applies to every column of a statement, so such a statement selects
// only values read as bytes or as text (the binary form of a text is its
// bytes in the client encoding).
//
// Sending and waiting are separate steps, so that the wait can be bounded
// on its own.

#include <cstddef>

#include "platform/u_string.h"
#include "utils/pg_handles.h"

namespace VORN {

class DataReader;

// The rows of one binary statement; owns the result until released.
class BinaryRows {
public:
    BinaryRows() = default;
    BinaryRows(BinaryRows&&) = default;
    BinaryRows& operator=(BinaryRows&&) = default;

    // Number of rows; 0 without a result.
    int Rows() const;
    // The raw bytes of the value at (row, column): true with *data and
    // *size set (size 0 for an empty value); false when there is no such
    // value (no result, row or column outside it) or it is NULL. The bytes
    // live as long as the result.
    bool Bytes(int row, const char* column, const unsigned char** data, std::size_t* size) const;
    // The value's bytes as text trimmed at both ends, as a reader's
    // GetString gives it (Latin-1; from a UTF8 connection converted, a
    // character Latin-1 cannot hold becoming '?'); empty when there is no
    // value or it is NULL.
    u_string Text(int row, const char* column) const;
    // Frees the result (and every byte handed out from it) now.
    void Release() { result_.reset(); }

private:
    friend bool WaitBinaryRows(DataReader& reader, BinaryRows* rows, u_string* error);
    PgResultHandle result_;
    bool utf8_ = false;  // texts arrive as UTF-8 (a UTF8 connection)
};

// Sends statement over the reader's connection, opened or reused as for the
// reader's own statements, asking for binary results; echoed under -dbg-db
// like any statement. true when sent; false with *error set when the reader
// has no connection string (Connect first), the connection cannot be opened
// or the statement cannot be sent. The reader's own result is untouched.
bool SendBinaryStatement(DataReader& reader, const char* statement, u_string* error);

// Waits for the outcome of the statement last sent with SendBinaryStatement
// and reads the connection to its end, ready for the next statement, within
// TRELVANO_DB_TIMEOUT and giving up at a stop request like every statement
// of the layer. true with *rows holding the result on success; false with
// *rows emptied and *error set when the statement failed, the connection
// broke or the wait was given up (the connection is then dropped).
bool WaitBinaryRows(DataReader& reader, BinaryRows* rows, u_string* error);

}  // namespace VORN
