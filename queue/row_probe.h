#pragma once
// The row probe: right before a post, and before a write-back retried from
// the journal of accepted posts, one unechoed autocommit statement reads the
// queue row and fails at once when another transaction holds it. No lock is
// held after it: the probe only tells whether the row may be worked now.

#include <string>

#include "queue/row_claims.h"

namespace VORN {
class DataReader;
}

// What the probe found. Anything but Free passes the row over this pass.
enum class RowProbe {
    Free,        // pending, unchanged, nobody holds it
    Locked,      // another transaction holds the row
    NotPending,  // its status is no longer pending
    Changed,     // pending, but not as the pass read it (or not the same row)
    Gone,        // no such row any more
    Failed,      // the statement failed otherwise (reason in *error)
};

// The operator's words for a probe's outcome ("held by another
// transaction", "no longer pending", ...).
const char* RowProbeText(RowProbe probe);

// The queue row's columns the poll read, from the poll's reader positioned
// on it.
VORN::QueueRowSeen SeenOf(VORN::DataReader& queueRow);

// Probes row seen.id on reader's connection (its result is replaced):
// Free when it is pending and its status, dtstatus and statusmsg read as
// the pass read them; otherwise the outcome says why not. Failed with the
// reason in *error when the statement failed for anything but the lock.
RowProbe ProbeRow(VORN::DataReader& reader, const VORN::QueueRowSeen& seen, std::string* error);

// Probes row id for a write-back retried from the journal: Free when it is
// pending and still the row the journal names (created at dtcriacao),
// whatever its dtstatus and statusmsg say; Changed when its creation time
// differs (not the same row). Other outcomes as ProbeRow.
RowProbe ProbeJournalRow(VORN::DataReader& reader, int id, const std::string& dtcriacao, std::string* error);
