#pragma once
// A real HTTPS messaging endpoint on loopback for tests: scripts/msg-endpoint.py
// run as a child process with a freshly made self-signed certificate.
//
//   testsupport::TestEndpoint ep;
//   ASSERT_TRUE(ep.Ok());
//   VORN::HttpSettings s;
//   s.caFile = ep.CaFile();
//   VORN::HttpClient::Configure(s);
//   ep.SetReply(R"({"mode":"refuse","error":"caixa cheia"})");
//   ... post to "https://" + ep.Host() + "/cmsg/Message.VORN?clienteid=7" ...
//   auto reqs = ep.Requests();  // what arrived, in arrival order
//
// Requests are stored by the endpoint before it answers, so once a post has
// returned its request is visible here. WaitForRequests is for posts made on
// another thread or process.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Names the self-signed certificate is issued for. An empty ipAddress leaves
// the IP entry out of subjectAltName.
struct CertOptions {
    std::string dnsName = "localhost";
    std::string ipAddress = "127.0.0.1";
};

// One request as the endpoint received it.
struct ReceivedRequest {
    int seq = 0;         // 1, 2, ... in arrival order
    std::string method;  // "POST", ...
    std::string target;  // path and query, e.g. "/cmsg/Message.VORN?clienteid=7"
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::string body;                                          // exact bytes
    std::string replyMode;                                     // how the endpoint answered it ("ok", "hang", ...)
    double arrival = 0;                                        // seconds since the epoch
    double answered = 0;                                       // when the reply was sent in full; 0: not (yet)

    // Value of the first header of that name (letter case ignored); "" when
    // absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class TestEndpoint {
public:
    // Makes a temporary directory and certificate and starts the endpoint on
    // port (0: any free port; a chosen one lets a test bring an endpoint back
    // where a stopped one was). Failures are reported with ADD_FAILURE and
    // leave Ok() false.
    explicit TestEndpoint(const CertOptions& cert = CertOptions(), int port = 0);
    // Stops the endpoint (SIGTERM, then SIGKILL), reaps it and removes the
    // temporary directory. The port is closed afterwards.
    ~TestEndpoint();
    TestEndpoint(const TestEndpoint&) = delete;
    TestEndpoint& operator=(const TestEndpoint&) = delete;

    bool Ok() const { return child_ != nullptr && port_ > 0; }
    // "localhost:<port>": the host part of the endpoint's address.
    std::string Host() const;
    int Port() const { return port_; }
    // The endpoint's self-signed certificate (PEM): the CA file to trust.
    std::string CaFile() const;
    // Directory holding NNNN.body, NNNN.meta and reply.json.
    std::string StoreDir() const;

    // Replaces the reply plan (the text of reply.json; see
    // scripts/msg-endpoint.py), atomically. ClearReply goes back to "ok".
    void SetReply(const std::string& json);
    void ClearReply();

    // Every request received so far, in arrival order.
    std::vector<ReceivedRequest> Requests() const;
    // Just the bodies, in arrival order.
    std::vector<std::string> Bodies() const;
    std::size_t RequestCount() const;
    // True once at least n requests have been stored; false after timeoutMs.
    bool WaitForRequests(std::size_t n, int timeoutMs) const;

    // Writes a self-signed certificate and its unencrypted key (PEM) with the
    // openssl command line tool. Returns "" on success, else the error text.
    static std::string MakeSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                                          const CertOptions& cert = CertOptions());
    // The openssl command line MakeSelfSignedCert runs, for scripts that make
    // their own certificate the same way.
    static std::vector<std::string> CertCommand(const std::string& certPath, const std::string& keyPath,
                                                const CertOptions& cert = CertOptions());

private:
    struct Child;  // the running endpoint process and its pipes

    void Start(const CertOptions& cert, int port);
    std::vector<int> StoredSeqs() const;

    std::string dir_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

}  // namespace testsupport
