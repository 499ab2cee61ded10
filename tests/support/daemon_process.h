#pragma once
// Runs the real trelvano binary as a child process with a chosen
// environment, its standard output and error captured in files.

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class DaemonProcess {
public:
    // Starts TRELVANO_BINARY with args; env entries ("NAME=value") replace the
    // whole environment except PATH and the sanitizer options; without a
    // TRELVANO_LOCK_DIR entry the lock goes to outputDir/lock. journalStderr
    // sets JOURNAL_STREAM to the device and inode of the captured standard
    // error, as systemd does for a service whose output goes to the journal.
    DaemonProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& outputDir, bool journalStderr = false);
    ~DaemonProcess();  // kills the child if it still runs
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    int Pid() const { return pid_; }
    void Signal(int sig) const;
    // Waits up to timeoutMs for the exit. true with the exit code in *code
    // (128 + signal for a signal death); false when still running.
    bool WaitExit(int timeoutMs, int* code);
    std::string Stdout() const;
    std::string Stderr() const;

private:
    int pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

// Runs the binary to completion (at most timeoutMs) and returns the exit
// code, or -1 when it did not end in time.
int RunDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& outputDir, std::string* out, std::string* err, int timeoutMs = 10000);

}  // namespace testsupport
