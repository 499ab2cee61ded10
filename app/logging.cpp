#include "app/logging.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>

#include "platform/config.h"
#include "platform/system.h"
#include "utils/conninfo.h"

namespace {
constexpr std::size_t kMaxFileBytes = 10485760;
// spdlog counts the rotated files besides the current one: 4 + 1 = 5 files.
constexpr std::size_t kRotatedFiles = 4;
}  // namespace

bool InitLogging(int clientNumber) {
    u_string file;
    file.printf("%s/%d-trelvano.log", VORN::sPath::LogPath().c_str(), clientNumber);
    try {
        static auto fileSink =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.str(), kMaxFileBytes, kRotatedFiles);
        std::vector<spdlog::sink_ptr> sinks{fileSink};
        if (VORN::System.debug) {
            static auto consoleSink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
            sinks.push_back(consoleSink);
        }
        auto logger = std::make_shared<spdlog::logger>("trelvano", sinks.begin(), sinks.end());
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %-8l [%t] %v");
        logger->set_level(VORN::System.debug ? spdlog::level::trace : spdlog::level::err);
        // Records are rare; write each one through so nothing is lost on a crash.
        logger->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    } catch (const spdlog::spdlog_ex& e) {
        std::fprintf(stderr, "trelvano: cannot open log file %s: %s\n", file.c_str(), e.what());
        return false;
    }
    return true;
}

void LogStart(const char* version) {
    const auto& c = VORN::Config;
    spdlog::info("trelvano {} started for client {}; queue: {}; sender: {}; messaging: {} / {}; logs: {}; data: {}",
                 version, c.clientId, VORN::DescribeConnection(c.dbPoll), VORN::DescribeConnection(c.dbSender),
                 c.msgHost, c.msgRwHost, c.logDir, c.dataDir);
}
