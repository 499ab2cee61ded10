#pragma once
// One pass of the poll, the daemon's own code, against a database of the
// caller's choosing, with the pause after each row skipped: for comparing
// what the daemon sends and records across differently configured
// databases.

#include <string>
#include <vector>

#include "support/endpoint.h"
#include "support/test_db.h"

namespace testsupport {

// Runs SendMessageCheck once with the queue and sender connections set to
// conninfo and the messaging hosts set to endpoint (accepting by default).
// Returns the bodies of the requests the pass posted, in order.
std::vector<std::string> RunOnePass(const std::string& conninfo, TestEndpoint& endpoint);

// Queues one message of each kind with everything it reads: a visitor
// invitation (queue row 1), a parcel notice (2) and a report notice (3),
// with Latin-1 texts and dates and times in every date-time column. The
// same rows in any database give the same requests.
void QueueOneOfEachKind(TestDatabase& db);

// The queue rows' columns the daemon writes, one row per line, dtstatus
// left out.
std::string WrittenColumns(TestDatabase& db);

}  // namespace testsupport
