// The instance lock must be found by every daemon of a client on the host,
// whoever created the lock file: a daemon once started by hand as root
// leaves a root-owned file behind, and the service, running as its own user,
// must still lock it (and be refused while the other one holds it).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/config.h"
#include "platform/instance_lock.h"
#include "support/files.h"

namespace {

// Runs Acquire in a child process as the user nobody; its exit status: 0
// locked, 3 refused as another instance, 4 any other failure.
int AcquireAsNobody(int clientId) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(5);
        VORN::sInstanceLock lock;
        std::string error;
        if (lock.Acquire(clientId, &error)) _exit(0);
        _exit(error.find("another trelvano") != std::string::npos ? 3 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, AFileLeftByAnotherUserIsStillLocked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);  // like /run/lock
    VORN::Config.lockDir = dir.Path();
    const int clientId = 700000 + static_cast<int>(getpid() % 50000);
    const std::string path = dir.Path() + "/trelvano-" + std::to_string(clientId) + ".lock";

    {
        VORN::sInstanceLock root;
        std::string error;
        ASSERT_TRUE(root.Acquire(clientId, &error)) << error;  // creates it, owned by root
        EXPECT_EQ(AcquireAsNobody(clientId), 3);               // held: refused as a second instance
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(AcquireAsNobody(clientId), 0);  // released: the other user locks the same file
}

}  // namespace
