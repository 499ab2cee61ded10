#pragma once
// Values of tblmessages.status that the daemon reads or writes, and the
// texts it writes into statusmsg beside them.

#include <string>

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

// Whether a statusmsg as read (trimmed, so a refusal without an error text
// reads as the prefix without its blank) records a refusal.
bool IsRefusalText(const std::string& statusmsg);

// The endpoint's error text of a refusal's statusmsg as read: what follows
// the prefix; the text unchanged when it is no refusal.
std::string RefusalError(const std::string& statusmsg);

// The operator's name of a status ("pending", "sent", "source record
// missing", "no invitation image"); "other" for any other value.
const char* StatusName(long long status);
