#pragma once
// Keeps a second daemon with the same client number off this machine: two
// instances would send every message twice.

#include <string>

namespace VORN {

class sInstanceLock {
public:
    sInstanceLock() = default;
    ~sInstanceLock();
    sInstanceLock(const sInstanceLock&) = delete;
    sInstanceLock& operator=(const sInstanceLock&) = delete;

    // Takes the lock of this client number (a lock file in TRELVANO_LOCK_DIR:
    // /run/lock by default, or /tmp when that is not writable). true on success; false with one line
    // for the operator in *error, for instance when another instance holds it.
    // The lock is released when the process ends or re-executes itself.
    bool Acquire(int clientId, std::string* error);

    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace VORN
