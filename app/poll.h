#pragma once

namespace VORN {
class vorn_vivovi;
}

// One pass of the poll: takes up to 50 pending rows of tblmessages, oldest
// first, hands each to the sender of its tipo and pauses TRELVANO_PAUSE_MS
// after every row. When the queue cannot be read, asks the connection
// monitor to retest and ends the pass; when the database answers but the
// queue table cannot be read, logs that (error) once per change, and when
// it can again. Ends early, at a pause, when the process is asked to stop or
// to recycle. Either way the pass's counts become the status line the
// service manager shows.
//
// A full batch that leaves rows pending (refused, failed, passed over,
// resting, of unhandled types) is followed in the same pass by as many
// never-attempted rows beyond it, each worked and paused after like a row
// of the batch (see queue/pass_rows.h). With TRELVANO_RETRY_BACKOFF set,
// refused rows whose rest is not over are passed over without a pause.
//
// With a shared queue (context.claims set) a row is first claimed: rows of
// unhandled types, rows another daemon holds, rows changed since the batch
// was read and refused rows still resting (the longer of the shared rest
// and the backoff) are passed over without a pause;
// a failed claim session ends the pass. The claim is given back after the
// row's write-back.
void SendMessageCheck(VORN::vorn_vivovi& context);
