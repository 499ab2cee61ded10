#pragma once
// Messages the server sends outside a statement's result (NOTICE, WARNING,
// and the FATAL that tells why it is about to close a connection): libpq
// prints them on standard error unless told otherwise, outside the log.

struct pg_conn;

namespace VORN {

// Routes conn's server notices into the log, each as one record: at warning
// level when the server marks it ERROR, FATAL or PANIC (a connection being
// ended by an administrator, a server shutting down), at debug level
// otherwise. Never prints anything itself; a null conn is left alone.
void RouteServerNotices(pg_conn* conn);

}  // namespace VORN
