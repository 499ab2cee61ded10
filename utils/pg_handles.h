#pragma once
// Owners of libpq handles. Only the handle types are declared here, so the
// readers' headers can hold them without pulling <libpq-fe.h> into the
// modules that use a reader.

#include <memory>

struct pg_conn;
struct pg_result;
struct _PQconninfoOption;

namespace VORN {

// Finishes a connection (PQfinish), whatever its status.
struct PgConnFinish {
    void operator()(pg_conn* conn) const noexcept;
};

// Releases a result (PQclear), whatever its status.
struct PgResultClear {
    void operator()(pg_result* result) const noexcept;
};

// Releases memory that libpq allocated for the caller (PQfreemem).
struct PgMemFree {
    void operator()(unsigned char* mem) const noexcept;
};

// Releases an option array of PQconninfoParse (PQconninfoFree).
struct PgConninfoFree {
    void operator()(_PQconninfoOption* options) const noexcept;
};

using PgConnHandle = std::unique_ptr<pg_conn, PgConnFinish>;
using PgResultHandle = std::unique_ptr<pg_result, PgResultClear>;
using PgMemHandle = std::unique_ptr<unsigned char, PgMemFree>;
using PgConninfoHandle = std::unique_ptr<_PQconninfoOption, PgConninfoFree>;

}  // namespace VORN
