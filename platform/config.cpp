#include "platform/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>

#include <spdlog/spdlog.h>

#include "platform/fs.h"
#include "platform/u_string.h"
#include "utils/conninfo.h"

// Built-in defaults of the installation's cloud services.
#ifndef TRELVANO_DEFAULT_MSG_HOST
#define TRELVANO_DEFAULT_MSG_HOST "mensagens.quenbra.com.br"
#endif
#ifndef TRELVANO_DEFAULT_MSG_RW_HOST
#define TRELVANO_DEFAULT_MSG_RW_HOST "mensagens-rw.quenbra.com.br"
#endif
#ifndef TRELVANO_DEFAULT_NOREPLY
#define TRELVANO_DEFAULT_NOREPLY "noreply@quenbra.com.br"
#endif

namespace VORN {

sConfig Config;

namespace {

bool Env(const char* name, std::string* out) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    *out = v;
    return true;
}

// Strict decimal parse into [lo, hi]: optional sign, digits only.
bool ParseInt(const std::string& text, long long lo, long long hi, long long* out) {
    if (text.empty()) return false;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return false;
    long long v = 0;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return false;
        v = v * 10 + (text[j] - '0');
        if (v > 100000000000LL) return false;  // far outside any range asked for
    }
    if (text[0] == '-') v = -v;
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Settings files are usually UTF-8; the daemon's texts are Latin-1.
std::string ToLatin1(const std::string& text) {
    u_string s(text);
    s.Utf8Decode();
    return s.str();
}

bool EnsureWritableDir(const std::string& dir, const char* what, std::string* error) {
    if (dir.empty() || dir[0] != '/') {
        *error = std::string(what) + " must be an absolute path, got '" + dir + "'";
        return false;
    }
    std::string reason;
    if (!MakeDirs(dir, 0750, &reason)) {
        *error = std::string(what) + ": " + reason;
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = std::string(what) + " " + dir + " is not writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool sConfig::Load(std::string* error) {
    std::string v;
    long long n = 0;

    if (!Env("TRELVANO_CLIENT_ID", &v) || v.empty()) {
        *error = "TRELVANO_CLIENT_ID is not set: the installation's client number is required";
        return false;
    }
    if (!ParseInt(v, INT_MIN, INT_MAX, &n)) {
        *error = "TRELVANO_CLIENT_ID must be a signed 32-bit decimal integer, got '" + v + "'";
        return false;
    }
    clientId = static_cast<int>(n);

    clientName = Env("TRELVANO_CLIENT_NAME", &v) ? ToLatin1(v) : "";
    clientShortName = Env("TRELVANO_CLIENT_SHORT_NAME", &v) ? ToLatin1(v) : "";

    std::string db = Env("TRELVANO_DB", &v) ? v : "dbname=trelvano";
    dbPoll = Env("TRELVANO_DB_POLL", &v) ? v : db;
    dbSender = Env("TRELVANO_DB_SENDER", &v) ? v : db;

    msgHost = Env("TRELVANO_MSG_HOST", &v) && !v.empty() ? v : TRELVANO_DEFAULT_MSG_HOST;
    msgRwHost = Env("TRELVANO_MSG_RW_HOST", &v) && !v.empty() ? v : TRELVANO_DEFAULT_MSG_RW_HOST;
    static const std::regex hostForm(R"(^[A-Za-z0-9.-]+(:[0-9]{1,5})?$|^\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$)");
    for (const auto* h : {&msgHost, &msgRwHost}) {
        if (!std::regex_match(*h, hostForm)) {
            *error = "messaging host must be 'host' or 'host:port', got '" + *h + "'";
            return false;
        }
    }
    noReply = Env("TRELVANO_NOREPLY", &v) && !v.empty() ? ToLatin1(v) : TRELVANO_DEFAULT_NOREPLY;

    caFile = Env("TRELVANO_CA_FILE", &v) ? v : "";
    if (!caFile.empty() && access(caFile.c_str(), R_OK) != 0) {
        *error = "TRELVANO_CA_FILE " + caFile + " cannot be read: " + std::strerror(errno);
        return false;
    }

    httpTimeoutSeconds = 60;
    if (Env("TRELVANO_HTTP_TIMEOUT", &v) && !v.empty()) {
        if (!ParseInt(v, 1, 3600, &n)) {
            *error = "TRELVANO_HTTP_TIMEOUT must be a number of seconds from 1 to 3600, got '" + v + "'";
            return false;
        }
        httpTimeoutSeconds = static_cast<long>(n);
    }

    logDir = Env("TRELVANO_LOG_DIR", &v) && !v.empty() ? v : "/var/log/trelvano";
    while (logDir.size() > 1 && logDir.back() == '/') logDir.pop_back();
    if (!EnsureWritableDir(logDir, "log directory", error)) return false;
    dataDir = Env("TRELVANO_DATA_DIR", &v) && !v.empty() ? v : "/var/lib/trelvano";
    while (dataDir.size() > 1 && dataDir.back() == '/') dataDir.pop_back();
    if (!EnsureWritableDir(dataDir, "data directory", error)) return false;
    return true;
}

void sConfig::LogStart(const char* version) const {
    spdlog::info("trelvano {} started for client {}; queue: {}; sender: {}; messaging: {} / {}; logs: {}; data: {}",
                 version, clientId, DescribeConnection(dbPoll), DescribeConnection(dbSender), msgHost, msgRwHost,
                 logDir, dataDir);
}

}  // namespace VORN
