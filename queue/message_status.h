#pragma once
// Values of tblmessages.status that the daemon reads or writes, and the
// texts it writes into statusmsg beside them.

#include "platform/u_string.h"

enum class MessageStatus : int {
    SourceMissing = 1,
    Pending = 3,
    QrCodeMissing = 36,
    Sent = 46,
};

// statusmsg of a row the endpoint accepted (status 46).
inline constexpr const char kSentText[] = "Enviado";

// The text every refusal written back into a row starts with; the row stays
// pending. The claims and the queue status tell refused rows by it.
inline constexpr const char kRefusalPrefix[] = "Erro: ";

// The statusmsg of a refusal: the prefix and the endpoint's error text (up
// to a NUL byte in it).
u_string RefusalText(const u_string& error);

// The operator's name of a status ("pending", "sent", "source record
// missing", "no invitation image"); "other" for any other value.
const char* StatusName(long long status);
