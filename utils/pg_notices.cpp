#include "utils/pg_notices.h"

#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <string>

namespace VORN {

namespace {

bool Grave(const char* severity) {
    if (severity == nullptr) return false;
    for (const char* level : {"ERROR", "FATAL", "PANIC"})
        if (std::strcmp(severity, level) == 0) return true;
    return false;
}

// libpq's own texts for a notice start with the severity ("NOTICE:  ...")
// and may carry DETAIL and CONTEXT on further lines; the log's format puts
// them on one.
void OnNotice(void*, const PGresult* notice) {
    const char* message = PQresultErrorMessage(notice);
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The severity not translated, whatever lc_messages the server uses.
    if (Grave(PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED))) {
        spdlog::warn("database server: {}", text);
    } else {
        spdlog::debug("database server: {}", text);
    }
}

}  // namespace

void RouteServerNotices(pg_conn* conn) {
    if (conn != nullptr) PQsetNoticeReceiver(conn, OnNotice, nullptr);
}

}  // namespace VORN
