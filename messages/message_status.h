#pragma once

// Values of tblmessages.status that the daemon reads or writes.
enum class MessageStatus : int {
    SourceMissing = 1,
    Pending = 3,
    QrCodeMissing = 36,
    Sent = 46,
};
