#pragma once
// Console helpers: command-line lookup and optional debug prints.

namespace VORN {

class sConsole {
public:
    // True when one argument of this process's command line equals arg
    // exactly. Reads /proc/self/cmdline, so it works before and without
    // System.Initialize; false when the command line cannot be read.
    bool CommandLineContainArgument(const char* arg) const;

    // Prints the formatted text on standard output when enabled is true;
    // nothing otherwise.
    void DebugPrint3(bool enabled, const char* format, ...) const __attribute__((format(printf, 3, 4)));
};

extern sConsole Console;

}  // namespace VORN
