#include "utils/session.h"

#include "platform/config.h"
#include "platform/system.h"

namespace VORN {

namespace {

// The server keeps NAMEDATALEN - 1 bytes of application_name.
constexpr std::size_t kMaxApplicationName = 63;

std::string Printable(std::string text) {
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '?';
    return text;
}

}  // namespace

std::string ApplicationName(const std::string& role) {
    const std::string head =
        "trelvano " + std::to_string(Config.clientId) + (Config.sharedQueue != 0 ? " shared " : " single ");
    const std::string tail = ":" + std::to_string(sSystem::ProcessId()) + (role.empty() ? "" : " " + role);
    std::string host = Printable(sSystem::HostName());
    const std::size_t room =
        kMaxApplicationName > head.size() + tail.size() ? kMaxApplicationName - head.size() - tail.size() : 0;
    if (host.size() > room) host.resize(room);
    return Printable(head + host + tail);
}

std::vector<SessionKeyword> SessionKeywords(const std::string& role) {
    return {{"application_name", ApplicationName(role)}};
}

}  // namespace VORN
