// Process entry: start-up, then the poll loop until asked to stop.

#include <cstdio>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "app/logging.h"
#include "app/operator_commands.h"
#include "app/poll.h"
#include "platform/config.h"
#include "platform/http_client.h"
#include "platform/instance_lock.h"
#include "platform/notify.h"
#include "platform/recycle.h"
#include "platform/system.h"
#include "platform/vivovi.h"
#include "utils/conninfo.h"

// Looked up by name by the access system's libraries.
extern "C" __attribute__((visibility("default"), used)) const char* DEBUG_PrintAppExecFileName() {
    return "trelvano";
}

int main(int argc, char** argv) {
    if (IsOperatorCommand(argc, argv)) return RunOperatorCommand(argc, argv);
    VORN::System.Initialize(argc, argv, "trelvano");

    std::string error;
    VORN::SetConnectionCheck(VORN::CheckConnectionString);
    if (!VORN::Config.Load(&error)) {
        std::fprintf(stderr, "trelvano: %s\n", error.c_str());
        return 2;
    }
    int clientNumber = static_cast<int>(VORN::Config.clientId);

    VORN::sInstanceLock lock;
    if (!lock.Acquire(clientNumber, &error)) {
        std::fprintf(stderr, "trelvano: %s\n", error.c_str());
        return 3;
    }

    VORN::HttpClient::Configure(VORN::HttpSettings::FromConfig(VORN::Config));

    auto context = std::make_unique<VORN::vorn_vivovi>(clientNumber, true);

    if (!InitLogging(clientNumber)) return 2;
    LogStart(TRELVANO_VERSION);
    VORN::Notify::Initialize();
    VORN::Notify::Ready("started; first pass running");

    VORN::sRecycle recycler(240);
    recycler.run();
    if (VORN::System.debug) recycler.setTimeOutHours(720);

    while (VORN::System.Running()) {
        SendMessageCheck(*context);
        VORN::Thread.SleepSeconds(5);
    }

    context.reset();
    if (VORN::System.RestartRequested() && !VORN::System.StopRequested()) {
        recycler.Recycle();  // returns only when the exec failed
        return 1;
    }
    LogStop(VORN::System.StopReason());
    spdlog::shutdown();
    return 0;
}
