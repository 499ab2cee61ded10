#pragma once

namespace VORN {
class vorn_vivovi;
}

// Pending rows one pass takes, oldest first.
constexpr int kBatchRows = 50;

// One pass of the poll: takes up to 50 pending rows of tblmessages, oldest
// first, hands each to the sender of its tipo and pauses 5 seconds after
// every row. When the queue cannot be read, asks the connection monitor to
// retest and ends the pass; when the database answers but the queue table
// cannot be read, logs that (error) once per change, and when it can again. Ends early, at a pause, when the process is
// asked to stop or to recycle. Either way the pass's counts become the
// status line the service manager shows.
void SendMessageCheck(VORN::vorn_vivovi& context);
