#pragma once
// Tells the service manager how the daemon is doing: ready, stopping, alive
// (watchdog) and a one-line status. Without a notification socket (started by
// hand, tests) every call does nothing. The environment is never cleared, so
// an image that replaced this one (the recycler) still reaches the manager.

#include <string>

namespace VORN {
namespace Notify {

// Binds the watchdog to the calling thread (the poll loop's) and reads the
// watchdog interval the manager asked for. Call once at start-up, from the
// thread that runs the loop; calls to Watchdog() from any other thread are
// ignored, so a helper thread can never keep petting while the loop is stuck.
// Until it is called, nothing is sent at all.
void Initialize();

// Start-up has finished: sends READY=1 with status as the STATUS= line.
// Returns false when a socket is configured but the message could not be
// sent (nothing else happens then).
bool Ready(const std::string& status);

// Replaces the STATUS= line shown by the service manager. Returns false when
// the message could not be sent.
bool Status(const std::string& status);

// Pets the watchdog when due (at most every quarter interval, so it is cheap
// to call often from wait loops), and, once a stop has been requested, sends
// STOPPING=1 once with EXTEND_TIMEOUT_USEC covering what the row in hand may
// still take (its post and its database steps). Does nothing from a thread
// other than the loop's. Never fails; a lost message is retried at the next
// call that is due.
void Watchdog();

// How often a waiting loop should call Watchdog(), in milliseconds; 0 when
// no watchdog is asked for.
long PetIntervalMs();

// Seconds the row in hand may still take after a stop request: the HTTP
// time limit plus an allowance for the source lookup and the write-back.
long StopBudgetSeconds();

// True when standard error is connected to the journal (JOURNAL_STREAM names
// its device and inode), so that records written there carry a "<N>"
// priority prefix.
bool StderrIsJournal();

}  // namespace Notify
}  // namespace VORN
