#include "app/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/config.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/notify.h"
#include "platform/system.h"
#include "utils/conninfo.h"

namespace {
constexpr std::size_t kMaxFileBytes = 10485760;
// spdlog counts the rotated files besides the current one: 4 + 1 = 5 files.
constexpr std::size_t kRotatedFiles = 4;
constexpr char kFilePattern[] = "%Y-%m-%d %H:%M:%S.%e %-8l [%t] %*";
// The journal stamps records itself.
constexpr char kJournalPattern[] = "%*";

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        if (len == 2 && c < 0xc2) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(p[i + k]) & 0xc0) != 0x80) return false;
        const unsigned char c1 = static_cast<unsigned char>(len > 1 ? p[i + 1] : 0);
        if (len == 3 && ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0))) return false;
        if (len == 4 && ((c == 0xf0 && c1 < 0x90) || c > 0xf4 || (c == 0xf4 && c1 >= 0x90))) return false;
        i += len;
    }
    return true;
}

// The "%*" flag: the record's text on one line. libpq and libcurl end their
// messages with line breaks and put details on further lines; a record that
// spans lines breaks every line-oriented reader of the log. Texts from the
// database are Latin-1: a record that is not UTF-8 is read as Latin-1, so the
// journal shows it as text.
class OneLineText : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* p = msg.payload.data();
        const std::size_t n = msg.payload.size();
        const bool utf8 = IsUtf8(p, n);
        bool space = false;  // a run of breaks and blanks becomes one blank
        std::size_t start = dest.size();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
                space = true;
                continue;
            }
            if (space && dest.size() > start) dest.push_back(' ');
            space = false;
            if (c < 0x20 || c == 0x7f) {
                dest.push_back('?');
            } else if (c >= 0x80 && !utf8) {
                dest.push_back(static_cast<char>(0xc0 | (c >> 6)));
                dest.push_back(static_cast<char>(0x80 | (c & 0x3f)));
            } else {
                dest.push_back(static_cast<char>(c));
            }
        }
    }
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<OneLineText>();
    }
};

std::unique_ptr<spdlog::formatter> Formatter(const char* pattern) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<OneLineText>('*').set_pattern(pattern);
    return f;
}

// Records on standard error with the "<N>" priority prefix the journal reads
// from a service's stream.
class JournalStreamSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        std::size_t size = text.size();
        if (size > 0 && text.data()[size - 1] == '\n') --size;
        VORN::Console.StderrLine(Priority(msg.level), std::string(text.data(), size));
    }
    void flush_() override { std::fflush(stderr); }

private:
    static VORN::StderrPriority Priority(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::critical:
                return VORN::StderrPriority::Critical;
            case spdlog::level::err:
                return VORN::StderrPriority::Error;
            case spdlog::level::warn:
                return VORN::StderrPriority::Warning;
            case spdlog::level::info:
                return VORN::StderrPriority::Info;
            default:
                return VORN::StderrPriority::Debug;
        }
    }
};

spdlog::level::level_enum LevelOf(const std::string& name) {
    if (name == "debug") return spdlog::level::debug;
    if (name == "info") return spdlog::level::info;
    if (name == "warning") return spdlog::level::warn;
    return spdlog::level::err;
}

// The file sink sits in a distributor so that SIGHUP can swap it while other
// threads (the connection monitor) keep logging.
std::shared_ptr<spdlog::sinks::dist_sink_mt> g_fileSlot;
std::string g_filePath;

std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> OpenFile() {
    // spdlog opens the file (again at each rotation) without close-on-exec;
    // the recycler's new image must not inherit it.
    spdlog::file_event_handlers events;
    events.after_open = [](const spdlog::filename_t&, std::FILE* file) { VORN::SetCloseOnExec(file); };
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(g_filePath, kMaxFileBytes, kRotatedFiles,
                                                                       false, events);
    sink->set_formatter(Formatter(kFilePattern));
    return sink;
}

}  // namespace

bool InitLogging(int clientNumber) {
    g_filePath =
        std::string(VORN::sPath::LogPath().c_str()) + "/" + std::to_string(clientNumber) + "-trelvano.log";
    try {
        g_fileSlot = std::make_shared<spdlog::sinks::dist_sink_mt>();
        g_fileSlot->set_sinks({OpenFile()});
        std::vector<spdlog::sink_ptr> sinks{g_fileSlot};
        if (VORN::System.debug) {
            auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
            console->set_formatter(Formatter(kFilePattern));
            sinks.push_back(console);
        }
        if (VORN::Notify::StderrIsJournal()) {
            auto journal = std::make_shared<JournalStreamSink>();
            journal->set_formatter(Formatter(kJournalPattern));
            sinks.push_back(journal);
        }
        auto logger = std::make_shared<spdlog::logger>("trelvano", sinks.begin(), sinks.end());
        logger->set_level(VORN::System.debug ? spdlog::level::trace : LevelOf(VORN::Config.logLevel));
        // Records are rare; write each one through so nothing is lost on a crash.
        logger->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    } catch (const spdlog::spdlog_ex& e) {
        VORN::Console.StderrLine(VORN::StderrPriority::Error,
                                 "trelvano: cannot open log file " + g_filePath + ": " + e.what());
        return false;
    }
    VORN::System.SetReopenHandler(ReopenLog);
    return true;
}

void ReopenLog() {
    if (!g_fileSlot) return;
    try {
        g_fileSlot->set_sinks({OpenFile()});
    } catch (const spdlog::spdlog_ex& e) {
        spdlog::error("log file {} could not be reopened after SIGHUP, still writing to the old one: {}",
                      g_filePath, e.what());
        return;
    }
    spdlog::warn("log file {} reopened after SIGHUP", g_filePath);
}

void CloseLog() {
    if (!g_fileSlot) return;
    g_fileSlot->flush();
    g_fileSlot->set_sinks({});
}

void RestoreLog() {
    if (!g_fileSlot) return;
    try {
        g_fileSlot->set_sinks({OpenFile()});
    } catch (const spdlog::spdlog_ex& e) {
        VORN::Console.StderrLine(VORN::StderrPriority::Error,
                                 "trelvano: cannot open log file " + g_filePath + " again: " + e.what());
    }
}

void LogStart(const char* version) {
    const auto& c = VORN::Config;
    spdlog::warn(
        "trelvano {} started for client {}; queue: {}; sender: {}; messaging: {} / {}; logs: {}; data: {}; "
        "level: {}",
        version, c.clientId, VORN::DescribeConnection(c.dbPoll), VORN::DescribeConnection(c.dbSender), c.msgHost,
        c.msgRwHost, c.logDir, c.dataDir, VORN::System.debug ? std::string("debug (-dbg)") : c.logLevel);
}

void LogStop(const std::string& reason) {
    spdlog::warn("trelvano stopped for client {}: {}", VORN::Config.clientId, reason);
}
