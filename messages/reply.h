#pragma once
// The endpoint's reply: read strictly as JSON and judged as an acceptance,
// a refusal or no answer at all. Nothing here touches the queue row.

#include <json/value.h>

#include <cstddef>

#include "platform/u_string.h"

// Parses the endpoint's reply. A UTF-8 byte order mark at its very start is
// skipped; the rest passes only when it follows the JSON grammar exactly
// (see platform/json_grammar.h), and gives the parsed value. A null text
// gives JSON null; text that is not JSON (the empty text included, and a
// byte order mark anywhere but at the start) gives {"ret": 1, "desc": <what
// is wrong, and where>}.
Json::Value ParseReply(const char* text);
// The same for the reply's bytes text[0, length): a NUL byte is part of the
// text, so a reply with one after its value is not JSON.
Json::Value ParseReply(const char* text, std::size_t length);

enum class ReplyOutcome {
    NoReply,   // nothing to record: the row stays as it is
    Accepted,  // status 46 "Enviado"
    Refused,   // the refusal prefix and the error, the row stays pending
};

struct ReplyVerdict {
    ReplyOutcome outcome = ReplyOutcome::NoReply;
    u_string text;        // Accepted: the msgid; Refused: the statusmsg
    u_string error;       // the reply's error member when it is a string
    bool isJson = false;  // the reply followed the JSON grammar
};

// Judges the reply text the endpoint sent, read as ParseReply reads it.
// NoReply for the empty text and for JSON without ret (or with a null ret);
// Accepted when ret is a number whose text denotes exactly 0 or 9, decided
// on its decimal digits (0, -0, 9, 0.0, 9.00, 9e0, 90e-1; not 0.5, -0.7,
// 1e-400 or 9.0000000000000001), or a string of decimal digits with an
// optional sign that reads as 0 or 9 and fits an int; with the id when it
// is a string and the empty text otherwise. Refused in every other case,
// with the refusal prefix (queue/message_status.h) and the error when it is
// a string: so a non-empty text that is not JSON is always refused with the
// prefix alone.
ReplyVerdict JudgeReply(const u_string& replyText);
