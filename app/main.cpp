// Process entry: start-up, then the poll loop until asked to stop.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "app/logging.h"
#include "app/operator_commands.h"
#include "app/poll.h"
#include "platform/config.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "platform/instance_lock.h"
#include "platform/notify.h"
#include "platform/recycle.h"
#include "platform/system.h"
#include "context/vivovi.h"
#include "utils/conn_pool.h"
#include "utils/conninfo.h"
#include "utils/session.h"

// Looked up by name by the access system's libraries.
extern "C" __attribute__((visibility("default"), used)) const char* DEBUG_PrintAppExecFileName() {
    return "trelvano";
}

namespace {

// Start-up check of the shared queue, repeated at every pause while the
// database cannot be reached. false (one line on standard error, and in the
// log) when the installation cannot share its queue safely.
bool VerifySharedQueue(VORN::vorn_vivovi& context) {
    bool told = false;
    while (VORN::System.Running()) {
        std::string reason;
        auto verdict = context.claims->Verify(&reason);
        if (verdict == VORN::sRowClaims::Verdict::Ok) {
            spdlog::info("shared queue: rows are claimed before they are worked, as '{}'",
                         VORN::ApplicationName(""));
            return true;
        }
        if (verdict == VORN::sRowClaims::Verdict::Refused) {
            VORN::Console.StderrLine(VORN::StderrPriority::Error, "trelvano: " + reason);
            spdlog::critical("{}", reason);
            return false;
        }
        if (!told) spdlog::error("shared queue: cannot check the database yet, trying again: {}", reason);
        told = true;
        VORN::Thread.SleepMilliseconds(VORN::Config.pauseMs);
    }
    return true;  // asked to stop meanwhile
}

}  // namespace

int main(int argc, char** argv) {
    if (IsOperatorCommand(argc, argv)) return RunOperatorCommand(argc, argv);
    VORN::System.Initialize(argc, argv, "trelvano");

    std::string error;
    VORN::SetConnectionCheck(VORN::CheckConnectionString);
    if (!VORN::Config.Load(&error)) {
        VORN::Console.StderrLine(VORN::StderrPriority::Error, "trelvano: " + error);
        return 2;
    }
    int clientNumber = static_cast<int>(VORN::Config.clientId);

    VORN::sInstanceLock lock;
    if (!lock.Acquire(clientNumber, &error)) {
        VORN::Console.StderrLine(VORN::StderrPriority::Error, "trelvano: " + error);
        return 3;
    }

    VORN::HttpClient::Configure(VORN::HttpSettings::FromConfig(VORN::Config));

    auto context = std::make_unique<VORN::vorn_vivovi>(clientNumber, true);

    if (!InitLogging(clientNumber)) return 2;

    // Its entries are messages the endpoint accepted: dropping an unreadable
    // journal would post them again.
    context->journal = std::make_unique<AcceptedJournal>(context->dataDir);
    if (!context->journal->Load(&error)) {
        const std::string line = "the journal of accepted posts " + context->journal->Path() +
                                 " cannot be read (" + error +
                                 "); repair it, or write its rows back by hand and remove it (see "
                                 "docs/operations.md, \"The journal of accepted posts\")";
        std::fprintf(stderr, "trelvano: %s\n", line.c_str());
        spdlog::critical("{}", line);
        return 2;
    }
    LogStart(TRELVANO_VERSION);
    VORN::Notify::Initialize();
    VORN::Notify::Ready("started; first pass running");

    VORN::sRecycle recycler(240);
    recycler.run();
    if (VORN::System.debug) recycler.setTimeOutHours(720);

    if (context->claims && !VerifySharedQueue(*context)) return 2;

    while (VORN::System.Running()) {
        SendMessageCheck(*context);
        VORN::Thread.SleepMilliseconds(VORN::Config.pauseMs);
    }

    context.reset();
    // Every session ends cleanly on the server, before a recycle too.
    VORN::CloseIdleConnections();
    if (VORN::System.RestartRequested() && !VORN::System.StopRequested()) {
        recycler.Recycle(CloseLog, RestoreLog);  // returns only when the exec failed
        return 1;
    }
    LogStop(VORN::System.StopReason());
    spdlog::shutdown();
    return 0;
}
