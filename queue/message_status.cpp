/*
 * Builds and reads the refusal texts kept in statusmsg beside a pending status, and gives status
 * values their operator names.
 */
#include "queue/message_status.h"

u_string RefusalText(const u_string& error) {
    u_string text;
    text.printf("%s%s", kRefusalPrefix, error.c_str());
    return text;
}

namespace {

// The trailing blank is cut because a statusmsg is read trimmed, so a refusal with no error text
// reads as the prefix alone.
std::string TrimmedPrefix() {
    std::string prefix = kRefusalPrefix;
    while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
    return prefix;
}

}  // namespace

bool IsRefusalText(const std::string& statusmsg) {
    return statusmsg.rfind(TrimmedPrefix(), 0) == 0;
}

std::string RefusalError(const std::string& statusmsg) {
    // sizeof counts the NUL, hence the - 1. The full prefix is tried first, and the bare prefix
    // then yields an empty error.
    if (statusmsg.rfind(kRefusalPrefix, 0) == 0) return statusmsg.substr(sizeof kRefusalPrefix - 1);
    if (statusmsg == TrimmedPrefix()) return std::string();
    return statusmsg;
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
