#pragma once
// Write-backs retried from the journal of accepted posts, at start-up and at
// the beginning of every pass.

#include "platform/u_string.h"

class AcceptedJournal;

namespace VORN {
class sRowClaims;
}

// For every open entry of journal: (with a shared queue, claims set) keeps
// or takes the row's claim, a row another daemon holds waiting for the next
// pass; probes the row through a reader on senderConninfo; when it is free,
// runs the write-back (the same statement as after the post, echoed like it)
// and, once it landed, drops the entry and records the message as sent (the
// log marks it as a retry). A row held by another transaction, or a
// write-back that fails again, keeps its entry for the next pass. A row no
// longer pending, no longer the same row (another creation time) or gone
// drops its entry with a warning. The claim of a row is given back when its
// entry leaves. Never fails; what goes wrong is logged.
void RetryAcceptedWriteBacks(AcceptedJournal& journal, VORN::sRowClaims* claims, const u_string& senderConninfo);
