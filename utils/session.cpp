#include "utils/session.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/config.h"
#include "platform/system.h"

namespace VORN {

namespace {

// The server keeps NAMEDATALEN - 1 bytes of application_name.
constexpr std::size_t kMaxApplicationName = 63;

struct ConninfoFree {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

std::string Printable(std::string text) {
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '?';
    return text;
}

}  // namespace

std::string ApplicationName(const std::string& role) {
    const std::string head =
        "trelvano " + std::to_string(Config.clientId) + (Config.sharedQueue != 0 ? " shared " : " single ");
    const std::string tail = ":" + std::to_string(getpid()) + (role.empty() ? "" : " " + role);
    std::string host = Printable(sSystem::HostName());
    const std::size_t room = kMaxApplicationName > head.size() + tail.size()
                                 ? kMaxApplicationName - head.size() - tail.size()
                                 : 0;
    if (host.size() > room) host.resize(room);
    return Printable(head + host + tail);
}

std::vector<SessionKeyword> SessionKeywords(const std::string& role) {
    std::vector<SessionKeyword> keywords = {{"application_name", ApplicationName(role)}};
    if (role == kClaimRole) {
        // idle 10 s + 4 probes 5 s apart: a silent server is noticed in 30 s.
        for (const auto& kv : {std::make_pair("keepalives", "1"), std::make_pair("keepalives_idle", "10"),
                               std::make_pair("keepalives_interval", "5"), std::make_pair("keepalives_count", "4"),
                               std::make_pair("tcp_user_timeout", "30000")})
            keywords.push_back({kv.first, kv.second});
    }
    return keywords;
}

bool MergedConnectionKeywords(const std::string& conninfo, const std::string& role,
                              std::vector<SessionKeyword>* out, std::string* error) {
    out->clear();
    char* message = nullptr;
    std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(conninfo.c_str(), &message));
    if (!options) {
        *error = message != nullptr ? message : "out of memory";
        if (message != nullptr) PQfreemem(message);
        return false;
    }
    for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
        if (o->val != nullptr && o->val[0] != '\0') out->push_back({o->keyword, o->val});
    }
    for (const auto& k : SessionKeywords(role)) {
        const bool set = std::any_of(out->begin(), out->end(),
                                     [&](const SessionKeyword& have) { return have.keyword == k.keyword; });
        if (!set) out->push_back(k);
    }
    return true;
}

}  // namespace VORN
