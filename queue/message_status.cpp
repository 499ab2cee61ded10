#include "queue/message_status.h"

u_string RefusalText(const u_string& error) {
    u_string text;
    text.printf("%s%s", kRefusalPrefix, error.c_str());
    return text;
}

const char* StatusName(long long status) {
    switch (status) {
        case static_cast<int>(MessageStatus::Pending):
            return "pending";
        case static_cast<int>(MessageStatus::Sent):
            return "sent";
        case static_cast<int>(MessageStatus::SourceMissing):
            return "source record missing";
        case static_cast<int>(MessageStatus::QrCodeMissing):
            return "no invitation image";
        default:
            return "other";
    }
}
