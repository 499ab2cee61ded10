/*
 * Receives service-manager notification datagrams on a private Unix socket and keeps each one with
 * its text, sender pid and arrival time. The constructor binds the socket and turns on credential
 * passing. ReceiveOne polls for a single datagram and appends it to the shared list. Collect and
 * WaitFor call ReceiveOne repeatedly until a deadline, so the list grows in arrival order. Has and
 * Value read a stored datagram line by line.
 */
#include "support/notify_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace testsupport {

bool Notification::Has(const std::string& line) const {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l == line) return true;
    return false;
}

std::string Notification::Value(const std::string& key) const {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l.compare(0, key.size() + 1, key + "=") == 0) return l.substr(key.size() + 1);
    return std::string();
}

NotifySocket::NotifySocket(const std::string& dir) : path_(dir + "/notify.sock") {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a daemon the test starts through
    // exec.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return;
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed-size array that also needs room for the terminating NUL, so a path of
    // its full length or longer is refused before copying.
    if (path_.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << "socket path too long: " << path_;
        return;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    int on = 1;
    // SO_PASSCRED makes the kernel attach the sender's credentials to each datagram, which
    // ReceiveOne reads back as SCM_CREDENTIALS.
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    // Closing a bound Unix socket does not remove its file, so it is unlinked here, even when bind
    // failed.
    unlink(path_.c_str());
}

bool NotifySocket::ReceiveOne(int timeoutMs) {
    struct pollfd p = {fd_, POLLIN, 0};
    // A negative timeout becomes 0, a non-blocking check, instead of poll's meaning of waiting
    // forever.
    if (fd_ < 0 || poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return false;
    char data[4096];
    // The control buffer is sized for exactly one credentials message.
    char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = {data, sizeof data};
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A datagram longer than data is truncated to 4096 bytes by recvmsg.
    ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return false;
    Notification note;
    note.text.assign(data, static_cast<std::size_t>(n));
    note.at = std::chrono::steady_clock::now();
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            struct ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            // pid stays 0 when no credentials message arrived.
            note.pid = cred.pid;
        }
    }
    all_.push_back(note);
    return true;
}

void NotifySocket::Collect(int timeoutMs) {
    // The remaining time is recomputed on each pass, so an early datagram does not extend the
    // total wait: with 500 ms and one datagram at 200 ms, the next poll gets about 300 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int i = 0; i < 100000; ++i) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        ReceiveOne(static_cast<int>(left));
    }
}

bool NotifySocket::WaitFor(const std::string& line, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int i = 0; i < 100000; ++i) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // Only the datagram just received is checked, so a matching line stored earlier by Collect
        // does not make WaitFor return true.
        if (ReceiveOne(static_cast<int>(left)) && all_.back().Has(line)) return true;
    }
    return false;
}

std::vector<Notification> NotifySocket::With(const std::string& line) const {
    std::vector<Notification> found;
    for (const auto& n : all_)
        if (n.Has(line)) found.push_back(n);
    return found;
}

}  // namespace testsupport
