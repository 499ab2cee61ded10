#pragma once
// System services of the process: command line, debug flag, graceful stop
// and the pause of the poll loop.

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/u_string.h"

namespace VORN {

class sSystem {
public:
    // Reads the command line: "-dbg" turns debug mode on, "-dbg-db" is left
    // to the database layer, "--help" and "--version" print their answer and
    // end the process with status 0; any other argument prints one line on
    // standard error and ends the process with status 2. Installs the
    // SIGTERM/SIGINT handlers that request a graceful stop, the SIGHUP
    // handler that requests a reopening of the log and the SIGUSR2 handler
    // that requests a recycle at the next pause. Call once, first.
    void Initialize(int argc, char** argv, const char* appName);

    // True in debug mode (set by Initialize).
    bool debug = false;

    const std::string& AppName() const { return appName_; }
    // This machine's host name; "unknown" when the system does not say.
    static std::string HostName();
    // This process's id.
    static long ProcessId();
    // The command line as given to Initialize (argv[0] first).
    const std::vector<std::string>& Arguments() const { return args_; }

    // True once SIGTERM or SIGINT arrived (or RequestStop was called). The
    // request stays set for good: only the poll loop acts on it, at its safe
    // point.
    bool StopRequested() const;
    void RequestStop();
    // Why the loop stops, for the stop record: "stop request (SIGTERM)".
    std::string StopReason() const;

    // Called by the loop, never by the signal handler, after SIGHUP: the log
    // set-up registers how its file is reopened.
    void SetReopenHandler(std::function<void()> fn) { reopenHandler_ = std::move(fn); }
    // Runs the reopen handler once when SIGHUP arrived since the last call;
    // otherwise does nothing. Called at every pause.
    void ActOnReopenRequest();

    // The read end of the stop signal's self-pipe, for a wait that must wake
    // when a stop is requested: the fd turns readable then. The waiter only
    // polls it and asks StopRequested(); it never reads from it, so the
    // request is left for the loop. -1 when the pipe could not be made (the
    // waiter then has to look at StopRequested() now and then).
    int StopWakeFd() const;

    // True while the calling thread is inside a StopProof scope: its waits
    // must finish (or reach their own deadline) even after a stop request.
    static bool WaitsMustFinish();

    // True once the recycler's time-out has passed, or SIGUSR2 arrived, at a
    // pause. Read by other threads too (their waits give up for it).
    bool RestartRequested() const { return restartRequested_.load(); }
    // True when the restart was asked for by SIGUSR2, not by the time-out.
    bool RestartSignalled() const { return restartSignalled_.load(); }

    // False when the poll loop should unwind: a stop or a restart is due.
    bool Running() const { return !StopRequested() && !RestartRequested(); }

    // The recycler's deadline (0 = none); checked at every pause.
    void SetRestartDeadline(std::time_t when) { restartDeadline_ = when; }
    std::time_t RestartDeadline() const { return restartDeadline_; }

    // Called at every pause: turns a passed deadline, or SIGUSR2, into a
    // restart request.
    void CheckRestartDeadline();

    // Replaces this process with a fresh copy of itself (or the given
    // executable), same arguments; no descriptor but the standard streams
    // passes into the new image. Returns only on failure, with the reason
    // in *error.
    bool ReExecute(std::string* error, const char* executable = "/proc/self/exe") const;

private:
    std::string appName_;
    std::vector<std::string> args_;
    std::atomic<bool> restartRequested_{false};
    std::atomic<bool> restartSignalled_{false};
    std::time_t restartDeadline_ = 0;
    std::function<void()> reopenHandler_;
};

extern sSystem System;

// Marks the calling thread's waits, while it lives, as ones a stop must not
// cut short: the write-back of an accepted post, so that a stop never turns
// a delivered message into a second post. Nests; other threads are not
// affected.
class StopProof {
public:
    StopProof();
    ~StopProof();
    StopProof(const StopProof&) = delete;
    StopProof& operator=(const StopProof&) = delete;
};

class sThread {
public:
    // Blocks the calling thread for n seconds, or less when a stop is
    // requested meanwhile or the recycler's time-out passes (then
    // System.Running() turns false). Returns true when the full pause was
    // taken. Meanwhile pets the watchdog and reopens the log at once after
    // SIGHUP, which does not shorten the pause.
    bool SleepSeconds(int n);
    // As SleepSeconds, for ms milliseconds.
    bool SleepMilliseconds(long ms);

    // Test seam: replaces the real pause by fn, which is told the pause in
    // whole seconds, rounded up (nullptr restores the real pause). The stop
    // and recycler checks still run.
    void SetSleeper(std::function<void(int)> fn) { sleeper_ = std::move(fn); }

private:
    bool Pause(long ms);
    std::function<void(int)> sleeper_;
};

extern sThread Thread;

class sPath {
public:
    // The directory for log files, without a trailing separator.
    static u_string LogPath();
};

}  // namespace VORN
