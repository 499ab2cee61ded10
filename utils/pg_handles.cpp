/*
 * Implements the deleters behind the handle aliases; each skips a null pointer, so resetting or
 * destroying an empty handle calls no libpq function.
 */
#include "utils/pg_handles.h"

#include <libpq-fe.h>

namespace VORN {

void PgConnFinish::operator()(pg_conn* conn) const noexcept {
    if (conn != nullptr) PQfinish(conn);
}

void PgResultClear::operator()(pg_result* result) const noexcept {
    if (result != nullptr) PQclear(result);
}

void PgMemFree::operator()(unsigned char* mem) const noexcept {
    if (mem != nullptr) PQfreemem(mem);
}

void PgConninfoFree::operator()(_PQconninfoOption* options) const noexcept {
    if (options != nullptr) PQconninfoFree(options);
}

}  // namespace VORN
