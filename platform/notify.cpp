#include "platform/notify.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/config.h"
#include "platform/system.h"
#include "platform/strutil.h"

namespace VORN {
namespace Notify {

namespace {

// After a stop request only the post in hand and, when it was accepted, its
// write-back still run: the HTTP time limit, then a connection (10 s unless
// the connection string says otherwise) and one statement.
constexpr long kWriteBackConnectSeconds = 10;
constexpr long kSlackSeconds = 5;

std::thread::id g_loopThread;
bool g_bound = false;
long long g_watchdogUsec = 0;
std::chrono::steady_clock::time_point g_lastPet;
bool g_petOnce = false;
bool g_stoppingSent = false;

// unset_environment 0: the recycler's new image must find NOTIFY_SOCKET and
// WATCHDOG_USEC again.
bool Send(const std::string& message) {
    return sd_notify(0, message.c_str()) >= 0;
}

bool OnLoopThread() {
    return g_bound && std::this_thread::get_id() == g_loopThread;
}

}  // namespace

void Initialize() {
    g_loopThread = std::this_thread::get_id();
    g_bound = true;
    uint64_t usec = 0;
    g_watchdogUsec = sd_watchdog_enabled(0, &usec) > 0 ? static_cast<long long>(usec) : 0;
    g_petOnce = false;
    g_stoppingSent = false;
}

// Only a process that set itself up as the service speaks for it: code run
// in-process elsewhere (tests) stays silent.
bool Ready(const std::string& status) {
    return !g_bound || Send("READY=1\nSTATUS=" + OneLine(status));
}

bool Status(const std::string& status) {
    return !g_bound || Send("STATUS=" + OneLine(status));
}

long PetIntervalMs() {
    return g_watchdogUsec > 0 ? std::max(1L, static_cast<long>(g_watchdogUsec / 4000)) : 0;
}

long StopBudgetSeconds() {
    return Config.httpTimeoutSeconds + kWriteBackConnectSeconds + Config.dbTimeoutSeconds + kSlackSeconds;
}

void Watchdog() {
    if (!OnLoopThread()) return;
    if (System.StopRequested() && !g_stoppingSent) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "STOPPING=1\nSTATUS=stopping: finishing the row in hand\nEXTEND_TIMEOUT_USEC=%lld",
                      static_cast<long long>(StopBudgetSeconds()) * 1000000LL);
        g_stoppingSent = Send(message);
    }
    if (g_watchdogUsec <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (g_petOnce && now - g_lastPet < std::chrono::microseconds(g_watchdogUsec / 4)) return;
    if (Send("WATCHDOG=1")) {
        g_lastPet = now;
        g_petOnce = true;
    }
}

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    char extra = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
    struct stat st;
    if (fstat(2, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace Notify
}  // namespace VORN
