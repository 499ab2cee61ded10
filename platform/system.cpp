#include "platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "platform/config.h"
#include "platform/console.h"
#include "platform/notify.h"

namespace VORN {

sSystem System;
sThread Thread;

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_stopSignal = 0;
volatile sig_atomic_t g_reopen = 0;
volatile sig_atomic_t g_recycle = 0;
// Self-pipe: the handler writes one byte so a pause wakes at once, without
// the race of checking a flag just before going to sleep.
int g_wakeRead = -1;
int g_wakeWrite = -1;

void Wake() {
    if (g_wakeWrite >= 0) {
        int saved = errno;
        char b = 1;
        ssize_t ignored = write(g_wakeWrite, &b, 1);
        (void)ignored;
        errno = saved;
    }
}

extern "C" void OnStopSignal(int sig) {
    g_stop = 1;
    if (g_stopSignal == 0) g_stopSignal = sig;
    Wake();
}

// An outside log rotation moved the file away; the loop reopens it.
extern "C" void OnReopenSignal(int) {
    g_reopen = 1;
    Wake();
}

// The operator asks for a recycle now; the loop takes it up at its next
// pause, as the recycler's time-out.
extern "C" void OnRecycleSignal(int) {
    g_recycle = 1;
    Wake();
}

// Once only: the monitor's thread may ask for the pipe while the main thread
// does.
void EnsureWakePipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_wakeRead = fds[0];
            g_wakeWrite = fds[1];
        }
    });
}

thread_local int t_stopProofDepth = 0;

void PrintHelp(const char* app) {
    std::printf(
        "Usage: %s [-dbg] [-dbg-db]\n"
        "       %s --check [--env-file FILE]\n"
        "       %s --queue [--json | --format FORMAT] [--older-than MINUTES]\n"
        "                [--env-file FILE]\n"
        "Outbound-message daemon: sends the pending rows of tblmessages to the\n"
        "messaging endpoint and records the outcome in each row.\n\n"
        "  -dbg        debug mode: log every severity, also on standard output\n"
        "  -dbg-db     echo every database statement on standard output\n"
        "  --check     check settings, databases and messaging hosts, then exit\n"
        "              (0 all passed, 1 something failed)\n"
        "  --queue     show the queue of tblmessages, then exit (0 it moves,\n"
        "              1 a row waits too long or the batch is starved)\n"
        "  --json      with --queue: one JSON object for monitoring\n"
        "  --format FORMAT  with --queue: text (default), json (as --json) or\n"
        "              prometheus (metrics in the Prometheus text format)\n"
        "  --older-than MINUTES  with --queue: the wait that counts as too\n"
        "              long for a never-attempted row (default 30)\n"
        "  --env-file FILE  read the settings from a systemd environment file\n"
        "  --help      show this text and exit\n"
        "  --version   show the version and exit\n\n"
        "Configuration comes from TRELVANO_* environment variables (see README).\n",
        app, app, app);
}

}  // namespace

void sSystem::Initialize(int argc, char** argv, const char* appName) {
    appName_ = appName ? appName : "";
    args_.clear();
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
    for (int i = 1; i < argc; ++i) {
        std::string a = args_[static_cast<std::size_t>(i)];
        if (a == "-dbg") {
            debug = true;
        } else if (a == "-dbg-db") {
            // read by the database layer
        } else if (a == "--help" || a == "-h") {
            PrintHelp(appName_.c_str());
            std::exit(0);
        } else if (a == "--version") {
            std::printf("%s %s\n", appName_.c_str(), TRELVANO_VERSION);
            std::exit(0);
        } else {
            Console.StderrLine(StderrPriority::Error, appName_ + ": unknown argument '" + a + "' (see --help)");
            std::exit(2);
        }
    }
    EnsureWakePipe();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnReopenSignal;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = OnRecycleSignal;
    sigaction(SIGUSR2, &sa, nullptr);
    // A vanished peer must not kill the daemon; writes report EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
}

std::string sSystem::HostName() {
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

long sSystem::ProcessId() {
    return static_cast<long>(getpid());
}

bool sSystem::StopRequested() const {
    return g_stop != 0;
}

void sSystem::RequestStop() {
    OnStopSignal(0);
}

int sSystem::StopWakeFd() const {
    EnsureWakePipe();
    return g_wakeRead;
}

bool sSystem::WaitsMustFinish() {
    return t_stopProofDepth > 0;
}

StopProof::StopProof() {
    ++t_stopProofDepth;
}

StopProof::~StopProof() {
    --t_stopProofDepth;
}

std::string sSystem::StopReason() const {
    switch (g_stopSignal) {
        case SIGTERM:
            return "stop request (SIGTERM)";
        case SIGINT:
            return "stop request (SIGINT)";
        default:
            return "stop request";
    }
}

void sSystem::ActOnReopenRequest() {
    if (g_reopen == 0) return;
    g_reopen = 0;
    if (reopenHandler_) reopenHandler_();
}

void sSystem::CheckRestartDeadline() {
    if (g_recycle != 0) {
        restartSignalled_ = true;
        restartRequested_ = true;
    }
    if (restartDeadline_ != 0 && std::time(nullptr) >= restartDeadline_) restartRequested_ = true;
}

bool sSystem::ReExecute(std::string* error, const char* executable) const {
    if (args_.empty()) {
        if (error) *error = "no command line recorded";
        return false;
    }
    std::vector<char*> argv;
    for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Descriptors a library opened without close-on-exec (a log file
    // reopened at rotation, a cached socket) must not pile up in the new
    // image; the standard streams stay, they carry JOURNAL_STREAM.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(executable, argv.data());
    if (error) *error = std::string("execv: ") + std::strerror(errno);
    return false;
}

bool sThread::SleepSeconds(int n) {
    return SleepMilliseconds(1000L * n);
}

bool sThread::SleepMilliseconds(long ms) {
    bool ok = Pause(ms);
    System.ActOnReopenRequest();
    Notify::Watchdog();
    // Said here, not in the handler: logging is not async-signal-safe.
    static bool announced = false;
    if (System.StopRequested() && !announced) {
        announced = true;
        spdlog::info("stop requested: leaving at this pause");
    }
    return ok;
}

bool sThread::Pause(long ms) {
    System.CheckRestartDeadline();
    Notify::Watchdog();
    if (!System.Running()) return false;
    if (sleeper_) {
        sleeper_(static_cast<int>((ms + 999) / 1000));
    } else {
        const long petMs = Notify::PetIntervalMs();
        EnsureWakePipe();
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (System.Running()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            long waitMs = static_cast<long>(left.count());
            if (petMs > 0 && petMs < waitMs) waitMs = petMs;
            struct pollfd p = {g_wakeRead, POLLIN, 0};
            int r = poll(&p, g_wakeRead >= 0 ? 1 : 0, static_cast<int>(waitMs));
            if (r > 0) {
                char buf[16];
                while (read(g_wakeRead, buf, sizeof buf) > 0) {}
            }
            // Both at once, not at the end of the pause: a rotated log must
            // not stay detached for seconds, nor the watchdog go hungry.
            System.ActOnReopenRequest();
            Notify::Watchdog();
            System.CheckRestartDeadline();
        }
    }
    System.CheckRestartDeadline();
    return System.Running();
}

u_string sPath::LogPath() {
    std::string dir = Config.logDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return u_string(dir);
}

}  // namespace VORN
