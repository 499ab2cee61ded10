#include "support/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/sender_fixture.h"
#include "support/wait.h"

namespace testsupport {

DaemonProcess::DaemonProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::string& outputDir, bool journalStderr) {
    static int serial = 0;
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(serial++);
    outPath_ = outputDir + "/stdout-" + tag;
    errPath_ = outputDir + "/stderr-" + tag;

    std::vector<std::string> argStore{TRELVANO_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore = env;
    // The instance lock goes into the test's own directory unless the test
    // places it: the lock file outlives the daemon, and a daemon someone runs
    // on this machine must not keep a test's daemon from starting.
    bool lockDirSet = false;
    for (const std::string& e : env) lockDirSet = lockDirSet || e.rfind("TRELVANO_LOCK_DIR=", 0) == 0;
    if (!lockDirSet) {
        // Made here, as /run/lock exists: --check would warn about a missing one.
        const std::string lockDir = outputDir + "/lock";
        if (mkdir(lockDir.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "cannot make " << lockDir;
        envStore.push_back("TRELVANO_LOCK_DIR=" + lockDir);
    }
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep)) envStore.push_back(std::string(keep) + "=" + v);
    }
    if (journalStderr) {
        // Made here, not in the child: the child opens the same file again
        // (same inode) and must not allocate between fork and exec.
        int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        struct stat st;
        if (err >= 0 && fstat(err, &st) == 0)
            envStore.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
        if (err >= 0) close(err);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // As a service manager starts it: the standard streams and nothing
        // of the test's own (its log, the endpoint's pipes).
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

DaemonProcess::~DaemonProcess() {
    int code;
    if (pid_ > 0 && !WaitExit(0, &code)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void DaemonProcess::Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

bool DaemonProcess::WaitExit(int timeoutMs, int* code) {
    if (pid_ <= 0) return true;
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs, 20)) return false;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
}

std::string DaemonProcess::Stdout() const {
    return ReadFile(outPath_);
}
std::string DaemonProcess::Stderr() const {
    return ReadFile(errPath_);
}

int RunDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& outputDir, std::string* out, std::string* err, int timeoutMs) {
    DaemonProcess p(args, env, outputDir);
    int code = -1;
    if (!p.WaitExit(timeoutMs, &code)) code = -1;
    if (out) *out = p.Stdout();
    if (err) *err = p.Stderr();
    return code;
}

}  // namespace testsupport
