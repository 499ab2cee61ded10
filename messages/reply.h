#pragma once
// The endpoint's reply: read strictly as JSON and judged as an acceptance,
// a refusal or no answer at all. Nothing here touches the queue row.

#include <json/value.h>

#include <cstddef>

#include "platform/u_string.h"

// Parses the endpoint's reply. Only text that follows the JSON grammar
// exactly passes (see platform/json_grammar.h); it gives the parsed value. A
// null text gives JSON null; text that is not JSON (the empty text
// included) gives {"ret": 1, "desc": <what is wrong, and where>}.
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

// Judges the reply text the endpoint sent. NoReply for the empty text and
// for JSON without ret (or with a null ret); Accepted when ret reads as 0 or
// 9 (a number, or a string of digits), with the id when it is a string and
// the empty text otherwise; Refused in every other case, with the refusal
// prefix (queue/message_status.h) and the error when it is a string: so a
// non-empty text that is not JSON is always refused with the prefix alone.
ReplyVerdict JudgeReply(const u_string& replyText);
