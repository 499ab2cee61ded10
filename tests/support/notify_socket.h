#pragma once
// A service manager's notification socket of the test's own: a Unix datagram
// socket in a temporary directory, to pass as NOTIFY_SOCKET to the daemon.
// Each datagram is kept with the sender's pid (SO_PASSCRED) and its arrival
// time.

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct Notification {
    std::string text;  // "READY=1\nSTATUS=...", as sent
    int pid = 0;       // sender's process id
    std::chrono::steady_clock::time_point at;

    // Whether one of its lines is exactly line ("READY=1").
    bool Has(const std::string& line) const;
    // The value of "key=..." among its lines; "" when absent.
    std::string Value(const std::string& key) const;
};

class NotifySocket {
public:
    // Binds <dir>/notify.sock; fails the test when it cannot.
    explicit NotifySocket(const std::string& dir);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // "NOTIFY_SOCKET=<path>" for the daemon's environment.
    std::string EnvEntry() const { return "NOTIFY_SOCKET=" + path_; }

    // Receives what arrives within timeoutMs and appends it to All().
    void Collect(int timeoutMs);
    // Receives until a datagram with line arrives (true) or timeoutMs passes
    // (false); everything received is appended to All().
    bool WaitFor(const std::string& line, int timeoutMs);

    const std::vector<Notification>& All() const { return all_; }
    // The received datagrams having line, in arrival order.
    std::vector<Notification> With(const std::string& line) const;

private:
    // One datagram within timeoutMs; false when none came.
    bool ReceiveOne(int timeoutMs);
    std::string path_;
    int fd_ = -1;
    std::vector<Notification> all_;
};

}  // namespace testsupport
