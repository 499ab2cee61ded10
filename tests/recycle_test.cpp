// The recycler's re-execution: same arguments, and the instance lock is
// free for the new image.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/config.h"
#include "platform/instance_lock.h"
#include "platform/system.h"
#include "support/sender_fixture.h"

namespace {

TEST(ReExecute, KeepsTheArgumentsAndReleasesTheInstanceLock) {
    testsupport::TempDir dir;
    const std::string script = dir.Path() + "/next-image.sh";
    const std::string out = dir.Path() + "/out";
    const int clientId = 900000 + static_cast<int>(getpid() % 50000);
    {
        std::ofstream s(script);
        // The new image records its arguments and whether it can take the lock.
        s << "#!/bin/sh\n"
          << "echo \"$@\" > " << out << "\n"
          << "flock -n " << dir.Path() << "/trelvano-" << clientId << ".lock true || exit 9\n"
          << "exit 7\n";
    }
    chmod(script.c_str(), 0700);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string a0 = script, a1 = "-dbg", a2 = "-dbg-db";
        char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
        VORN::System.Initialize(3, argv, "trelvano");
        VORN::Config.lockDir = dir.Path();  // the lock file goes with the test's directory
        VORN::sInstanceLock lock;
        std::string error;
        if (!lock.Acquire(clientId, &error)) _exit(5);
        VORN::System.ReExecute(&error, script.c_str());
        _exit(6);  // exec failed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "5: lock not taken, 6: exec failed, 9: lock still held";
    EXPECT_EQ(testsupport::ReadFile(out), "-dbg -dbg-db\n");
}

TEST(ReExecute, ReportsAFailedExec) {
    std::string a0 = "/nonexistent/trelvano";
    char* argv[] = {a0.data(), nullptr};
    VORN::System.Initialize(1, argv, "trelvano");
    std::string error;
    EXPECT_FALSE(VORN::System.ReExecute(&error, "/nonexistent/trelvano"));
    EXPECT_NE(error.find("execv"), std::string::npos);
}

}  // namespace
