#pragma once
// HTTPS client through which the message senders post their JSON requests.
// One client serves one message; the transport library stays inside
// http_client.cpp.

#include <json/value.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "platform/json_text.h"
#include "platform/u_string.h"

namespace VORN {

struct sConfig;

// Process-wide client settings, fixed once at start-up.
struct HttpSettings {
    // PEM bundle trusted instead of the system store when not empty.
    std::string caFile;
    // Bound on the whole request, connect and TLS handshake included. A value
    // of 0 or less means the default (TRELVANO_HTTP_TIMEOUT's), never "no
    // limit".
    long timeoutSeconds = 0;
    long connectTimeoutSeconds = 10;
    // A reply body larger than this counts as no reply.
    std::size_t maxReplyBytes = std::size_t(1) << 20;

    // The settings the installation's configuration asks for.
    static HttpSettings FromConfig(const sConfig& config);
};

class HttpClient {
public:
    // A client ready for one request. Never fails: a transport library that
    // cannot be set up shows as a failed DoPost with LastError() set.
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Replaces the process-wide settings used by every later request.
    // Meant for start-up (and for tests); safe to call from any thread.
    static void Configure(const HttpSettings& settings);
    // A copy of the current process-wide settings.
    static HttpSettings Settings();

    // Turns on TLS with verification of the server certificate and of its
    // host name; trusts the configured CA bundle instead of the system store
    // when one is set. Returns true when the TLS settings were applied; false
    // (with LastError() set) when the configured bundle cannot be read or the
    // transport library refused a setting: the request will then fail rather
    // than go out unverified.
    bool UseMbedTls();

    // POSTs body as one compact JSON object (see SerializeBody) to url and
    // returns the reply body, whatever the HTTP status. Returns the empty
    // text when no reply came back: connection refused, TLS failure, time-out,
    // a reply larger than the configured cap, or a dropped connection; then
    // LastError() says why and the failure is logged at info (host and
    // reason only). While waiting it keeps the service watchdog fed.
    u_string DoPost(const u_string& url, const std::map<std::string, Json::Value>& body);
    // As above for a body already written: the size bytes at body go out as
    // they are, read in place (never copied), so they must stay untouched
    // until the call returns.
    u_string DoPost(const u_string& url, const char* body, std::size_t size);

    // Connects to host ("host" or "host:port", port 443 by default) with the
    // TLS settings every request uses (UseMbedTls, the connect limit, the
    // proxy variables libcurl honours), completes the TLS handshake and
    // closes the connection without sending a request. Returns true when
    // the server's certificate verifies for host. Returns false with
    // LastError() saying why and, when libcurl gave one, its own wording in
    // *detail (empty otherwise); nothing is logged.
    bool CheckHandshake(const std::string& host, std::string* detail);

    // Our own description of the last transport failure; empty after a
    // request that got a reply.
    const u_string& LastError() const;

    // The HTTP status of the last reply (200, 502, ...); 0 when no reply
    // came back or before the first request.
    long LastHttpStatus() const;

    // The exact bytes that DoPost sends for body: members in ascending byte
    // order of their keys (the map's order), no white space, Latin-1 bytes
    // passed through untouched, control characters escaped. Throws only
    // std::bad_alloc.
    static std::string SerializeBody(const std::map<std::string, Json::Value>& body);
    // The same bytes written once into *out, sized in advance. true on
    // success; false (out emptied) when the memory cannot be had.
    static bool WriteBody(const std::map<std::string, Json::Value>& body, TextBuffer* out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace VORN
