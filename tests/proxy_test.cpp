// libcurl's https_proxy and no_proxy are honoured: a post goes through an
// HTTP CONNECT proxy when one is set (TLS and the certificate check stay end
// to end), around it for a host named in no_proxy, and fails, rather than
// going out directly, when the proxy cannot be reached.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/wait.h"

namespace {

struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
};

// tests/support/connect-proxy.py as a child; it exits when its standard input (our
// end of the pipe) closes.
class ConnectProxy {
public:
    explicit ConnectProxy(const std::string& dir) : portFile_(dir + "/proxy.port"), log_(dir + "/proxy.log") {
        const std::string cmd = "exec python3 " TRELVANO_SOURCE_DIR "/tests/support/connect-proxy.py '" +
                                portFile_ + "' '" + log_ + "'";
        child_.reset(popen(cmd.c_str(), "w"));
        if (!child_) return;
        testsupport::WaitFor(
            [&] {
                const std::string text = testsupport::ReadFile(portFile_);
                if (!text.empty()) port_ = std::stoi(text);
                return port_ != 0;
            },
            10000, 20);
    }
    int Port() const { return port_; }
    // The targets of the tunnels opened so far, one per line.
    std::string Tunnels() const { return testsupport::ReadFile(log_); }

private:
    std::string portFile_;
    std::string log_;
    std::unique_ptr<FILE, PipeCloser> child_;
    int port_ = 0;
};

// Sets a variable for the life of the object, and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old, had_ = true;
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(Proxy, HttpsProxyAndNoProxyAreHonoured) {
    testsupport::TempDir dir;
    testsupport::TestEndpoint ep;
    ASSERT_TRUE(ep.Ok());
    ConnectProxy proxy(dir.Path());
    ASSERT_GT(proxy.Port(), 0) << "the proxy did not start";
    VORN::HttpSettings settings;
    settings.caFile = ep.CaFile();
    settings.timeoutSeconds = 20;
    VORN::HttpClient::Configure(settings);

    const std::string viaProxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
    // Port 1 is privileged: nothing on this machine listens there.
    const std::string deadProxy = "http://127.0.0.1:1";
    const std::string tunnel = ep.Host() + "\n";
    struct Case {
        const char* what;
        std::string httpsProxy;
        std::string noProxy;
        bool delivered;
        std::string tunnelsAfter;  // the proxy's whole log after the case
    } cases[] = {
        {"through the proxy", viaProxy, "", true, tunnel},
        {"no_proxy names the host: around the proxy", viaProxy, "localhost", true, tunnel},
        {"no proxy set: direct", "", "", true, tunnel},
        {"proxy unreachable: no message, never direct", deadProxy, "", false, tunnel},
        {"through the proxy again", viaProxy, "example.invalid", true, tunnel + tunnel},
    };
    size_t received = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv p("https_proxy", c.httpsProxy);
        ScopedEnv upper("HTTPS_PROXY", "");
        ScopedEnv all("ALL_PROXY", "");
        ScopedEnv n("no_proxy", c.noProxy);
        ScopedEnv nUpper("NO_PROXY", "");
        VORN::HttpClient client;
        ASSERT_TRUE(client.UseMbedTls());
        const std::string reply =
            client.DoPost("https://" + ep.Host() + "/cmsg/Message.VORN?clienteid=7", {{"cmsgid", 1}}).str();
        if (c.delivered) {
            EXPECT_NE(reply, "") << client.LastError().str();
            ++received;
        } else {
            EXPECT_EQ(reply, "");
            EXPECT_NE(client.LastError().str(), "");
        }
        EXPECT_EQ(ep.RequestCount(), received);
        EXPECT_EQ(proxy.Tunnels(), c.tunnelsAfter);
    }
}

}  // namespace
