#pragma once
// Console helpers: command-line lookup, optional debug prints and the
// lines written on standard error.

#include <string>

namespace VORN {

// Priorities of lines on standard error, numbered as syslog and the journal
// number them.
enum class StderrPriority { Critical = 2, Error = 3, Warning = 4, Info = 6, Debug = 7 };

class sConsole {
public:
    // True when one argument of this process's command line equals arg
    // exactly. Reads /proc/self/cmdline, so it works before and without
    // System.Initialize; false when the command line cannot be read.
    bool CommandLineContainArgument(const char* arg) const;

    // Prints the formatted text on standard output when enabled is true;
    // nothing otherwise.
    void DebugPrint3(bool enabled, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // Writes text on standard error, one line for each of its lines. When
    // standard error is the journal's stream (JOURNAL_STREAM names it, as
    // systemd sets it for a service), each line starts with "<N>", the
    // priority the journal files it under; without it a refusal would show
    // as information and `journalctl -p err` would miss it. Write errors are
    // ignored: there is nowhere left to report them.
    void StderrLine(StderrPriority priority, const std::string& text) const;
};

extern sConsole Console;

}  // namespace VORN
