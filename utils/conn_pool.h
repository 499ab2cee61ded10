#pragma once
// Idle database connections kept for reuse, per connection string: a reader
// that closes hands its healthy connection back, and the next reader with
// the same string takes it instead of starting a new server session (over
// TCP with SCRAM and TLS, a new session costs milliseconds of CPU on both
// sides). Safe to use from any thread; a connection taken out belongs to
// its taker alone until it is handed back.

#include <cstddef>
#include <string>

#include "utils/pg_handles.h"

namespace VORN {

// The most idle connections kept per connection string. A pass uses at
// most three at once (the poll's or the sender's, the photos', and the
// connection monitor's probe on its thread), so keeping three lets a pass
// in steady state open none; a further one would only hold a server
// backend for nothing.
constexpr std::size_t kMaxIdleConnections = 3;
// An idle connection unused this long is closed when the pool is next used
// (at the latest at the next pass): a daemon at rest holds no backends for
// long, and a server restarted meanwhile never meets a stale one.
constexpr int kIdleSeconds = 60;

// A connection that received a result larger than this is finished when
// its reader closes, not kept: libpq never shrinks its receive buffer, which
// stays at least as large as the largest message it read (32 MiB after a
// photo of 20 MiB), so an idle connection would hold that memory while the
// next notice's body is written. Photos of a usual size stay well below.
constexpr std::size_t kMaxKeptResultBytes = 4u << 20;

// An idle connection and the client encoding the layer gave it.
struct IdleConnection {
    PgConnHandle conn;
    bool utf8 = false;  // client encoding UTF8 (else LATIN1)
};

// Takes the idle connection of conninfo handed back last, made with the
// current session settings (utils/session.h), that passes the hand-out
// checks: its socket has nothing to read and no hang-up (a backend that was
// terminated, or a server that restarted, has sent its last words or
// closed the socket, while libpq still says OK until it reads), libpq says
// CONNECTION_OK and idle outside a transaction, and it was not idle longer
// than kIdleSeconds. Connections failing a check are finished, never
// read, so that a terminated backend's message never reaches a notice
// processor. true with *out set; false (out empty) when none is left.
bool TakeIdleConnection(const std::string& conninfo, IdleConnection* out);

// Hands a connection back for the next reader with the same connection
// string. It is kept only when it is healthy, idle outside a transaction
// and reusable is true (the caller saw no error on it); otherwise, and when
// the string already has kMaxIdleConnections idle ones (then the oldest
// goes), a connection is finished. Never fails.
void GiveBackConnection(const std::string& conninfo, IdleConnection connection, bool reusable);

// Finishes every idle connection: at a stop and before a recycle, so the
// server sees each session end cleanly. Connections taken out are not
// affected and come back later as usual.
void CloseIdleConnections();

// The number of idle connections kept for conninfo under the current
// session settings.
std::size_t IdleConnectionCount(const std::string& conninfo);

}  // namespace VORN
