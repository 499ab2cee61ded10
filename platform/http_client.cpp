#include "platform/http_client.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <fstream>
#include <mutex>
#include <new>

#include "platform/config.h"
#include "platform/json_text.h"
#include "platform/notify.h"

namespace VORN {

namespace {

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

std::mutex g_settingsMutex;
HttpSettings g_settings;

// libcurl reads 0 as "no limit"; ours means "the configured default".
long TimeoutOf(const HttpSettings& s) {
    return s.timeoutSeconds > 0 ? s.timeoutSeconds : DefaultNumber("TRELVANO_HTTP_TIMEOUT");
}

// libcurl's global state is set up once for the process and kept until
// exit; curl_global_init is not safe to race, hence call_once.
CURLcode GlobalInit() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// Host (and port) part of an address, for log lines; user information is
// dropped so that no credentials reach the log.
std::string HostOf(const std::string& url) {
    std::size_t start = url.find("://");
    start = (start == std::string::npos) ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return authority;
}

// Receives the reply body; the size cap is checked on every chunk.
struct ReplySink {
    std::string body;
    std::size_t cap = 0;
    bool tooLarge = false;
};

// Appends received bytes to the reply. Returning less than was offered makes
// libcurl abort the transfer, which is how an oversized reply is cut off.
size_t CollectReply(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<ReplySink*>(user);
    const size_t n = size * count;
    if (n > sink->cap - sink->body.size()) {
        sink->tooLarge = true;
        return 0;
    }
    try {
        sink->body.append(data, n);
    } catch (const std::exception&) {
        sink->tooLarge = true;
        return 0;
    }
    return n;
}

// The one place where libcurl's results become our own failure texts.
u_string DescribeFailure(CURLcode rc, const HttpSettings& s, bool replyTooLarge) {
    u_string text;
    switch (rc) {
        case CURLE_FAILED_INIT:
            text = "HTTP transport could not be initialised";
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            text = "address scheme is not https or http";
            break;
        case CURLE_URL_MALFORMAT:
            text = "malformed address";
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            text = "host name could not be resolved";
            break;
        case CURLE_COULDNT_CONNECT:
            text = "connection refused or host unreachable";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            text.printf("no reply within the time limit (%ld s, connect %ld s)", TimeoutOf(s),
                        s.connectTimeoutSeconds);
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            text = "server certificate not trusted or not issued for this host";
            break;
        case CURLE_SSL_CACERT_BADFILE:
            text = "CA bundle could not be read";
            break;
        case CURLE_SSL_CONNECT_ERROR:
            text = "TLS handshake failed";
            break;
        case CURLE_FILESIZE_EXCEEDED:
            text.printf("reply larger than %zu bytes", s.maxReplyBytes);
            break;
        case CURLE_WRITE_ERROR:
            if (replyTooLarge) {
                text.printf("reply larger than %zu bytes", s.maxReplyBytes);
            } else {
                text = "reply could not be stored";
            }
            break;
        case CURLE_GOT_NOTHING:
            text = "connection closed without a reply";
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            text = "connection broken during the transfer";
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            text = "redirect refused";
            break;
        case CURLE_OUT_OF_MEMORY:
            text = "out of memory";
            break;
        default:
            text.printf("transfer failed (%s)", curl_easy_strerror(rc));
            break;
    }
    return text;
}

// libcurl calls this on the loop's thread about once a second even while the
// endpoint is silent: a slow reply must not look like a stuck daemon.
int KeepWatchdogFed(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Notify::Watchdog();
    return 0;
}

template <typename T>
bool SetOpt(CURL* c, CURLoption option, T value) {
    return curl_easy_setopt(c, option, value) == CURLE_OK;
}

}  // namespace

struct HttpClient::Impl {
    CurlEasy easy;
    HttpSettings settings;  // snapshot taken when the client was created
    // Set when UseMbedTls could not apply its settings: the client then
    // refuses to send rather than send without the verification asked for.
    bool tlsBroken = false;
    u_string lastError;
    long httpStatus = 0;
    ReplySink reply;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    u_string Describe(CURLcode rc) const { return DescribeFailure(rc, settings, reply.tooLarge); }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    impl_->settings = Settings();
    if (GlobalInit() == CURLE_OK) impl_->easy.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

void HttpClient::Configure(const HttpSettings& settings) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = settings;
}

HttpSettings HttpSettings::FromConfig(const sConfig& config) {
    HttpSettings s;
    s.caFile = config.caFile;
    s.timeoutSeconds = config.httpTimeoutSeconds;
    return s;
}

HttpSettings HttpClient::Settings() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

// The name is the one callers have always used; TLS comes from the TLS
// library libcurl is built with (OpenSSL on Debian).
bool HttpClient::UseMbedTls() {
    CURL* c = impl_->easy.get();
    if (c == nullptr) {
        impl_->lastError = impl_->Describe(CURLE_FAILED_INIT);
        return false;
    }
    bool ok = SetOpt(c, CURLOPT_SSL_VERIFYPEER, 1L) && SetOpt(c, CURLOPT_SSL_VERIFYHOST, 2L) &&
              SetOpt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (ok && !impl_->settings.caFile.empty()) {
        // Trust exactly this bundle: the system directory is switched off so
        // that it cannot widen the set of accepted issuers.
        if (!std::ifstream(impl_->settings.caFile)) {
            impl_->tlsBroken = true;
            impl_->lastError = impl_->Describe(CURLE_SSL_CACERT_BADFILE);
            spdlog::error("HTTP client: {}: {}", impl_->settings.caFile, impl_->lastError.c_str());
            return false;
        }
        ok = SetOpt(c, CURLOPT_CAINFO, impl_->settings.caFile.c_str()) &&
             SetOpt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!ok) {
        impl_->tlsBroken = true;
        impl_->lastError = "TLS settings could not be applied";
        spdlog::error("HTTP client: {}", impl_->lastError.c_str());
        return false;
    }
    impl_->lastError = u_string();
    return true;
}

u_string HttpClient::DoPost(const u_string& url, const std::map<std::string, Json::Value>& body) {
    TextBuffer text;
    if (!WriteBody(body, &text)) {
        impl_->lastError = impl_->Describe(CURLE_OUT_OF_MEMORY);
        spdlog::error("HTTP POST to {} failed: {}", HostOf(url.str()), impl_->lastError.c_str());
        return u_string();
    }
    return DoPost(url, text.data(), text.size());
}

u_string HttpClient::DoPost(const u_string& url, const char* body, std::size_t size) {
    Impl& im = *impl_;
    im.reply.body.clear();
    im.reply.cap = im.settings.maxReplyBytes;
    im.reply.tooLarge = false;
    im.errorBuffer[0] = '\0';
    im.httpStatus = 0;
    std::string host = HostOf(url.str());
    if (host.empty()) host = "(no host)";

    auto fail = [&](const u_string& reason) {
        im.lastError = reason;
        im.reply.body.clear();
        // Info: the message's own record (with its row) carries the failure
        // at error level; this one adds libcurl's detail.
        if (im.errorBuffer[0] != '\0') {
            spdlog::info("HTTP POST to {} failed: {} ({})", host, reason.c_str(), im.errorBuffer);
        } else {
            spdlog::info("HTTP POST to {} failed: {}", host, reason.c_str());
        }
        return u_string();
    };

    CURL* c = im.easy.get();
    if (c == nullptr) return fail(im.Describe(CURLE_FAILED_INIT));
    if (im.tlsBroken) return fail(im.lastError.empty() ? u_string("TLS settings missing") : im.lastError);
    // A NUL would cut the address short and send the request elsewhere.
    if (url.str().find('\0') != std::string::npos) return fail(im.Describe(CURLE_URL_MALFORMAT));

    if (body == nullptr) {
        static const char kNothing[] = "";
        body = kNothing;
        size = 0;
    }
    CurlSlist headers;
    try {
        const std::string agent = std::string("User-Agent: trelvano/") + TRELVANO_VERSION;
        for (const char* h : {"Content-Type: application/json; charset=ISO-8859-1", agent.c_str(), "Expect:"}) {
            curl_slist* next = curl_slist_append(headers.get(), h);
            if (next == nullptr) return fail(im.Describe(CURLE_OUT_OF_MEMORY));
            headers.release();
            headers.reset(next);
        }
    } catch (const std::exception&) {
        return fail(im.Describe(CURLE_OUT_OF_MEMORY));
    }

    const HttpSettings& s = im.settings;
    // libcurl reads 0 as "no limit": a missing or negative setting falls
    // back to the default instead of letting a hung endpoint block forever.
    const long timeout = TimeoutOf(s);
    const long connectTimeout =
        s.connectTimeoutSeconds > 0 ? s.connectTimeoutSeconds : HttpSettings().connectTimeoutSeconds;
    const bool ok = SetOpt(c, CURLOPT_URL, url.c_str()) && SetOpt(c, CURLOPT_PROTOCOLS_STR, "https,http") &&
                    SetOpt(c, CURLOPT_FOLLOWLOCATION, 0L) && SetOpt(c, CURLOPT_NOSIGNAL, 1L) &&
                    SetOpt(c, CURLOPT_POST, 1L) && SetOpt(c, CURLOPT_POSTFIELDS, body) &&
                    SetOpt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size)) &&
                    SetOpt(c, CURLOPT_HTTPHEADER, headers.get()) &&
                    SetOpt(c, CURLOPT_WRITEFUNCTION, &CollectReply) && SetOpt(c, CURLOPT_WRITEDATA, &im.reply) &&
                    SetOpt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.maxReplyBytes)) &&
                    SetOpt(c, CURLOPT_ERRORBUFFER, im.errorBuffer) && SetOpt(c, CURLOPT_TIMEOUT, timeout) &&
                    SetOpt(c, CURLOPT_CONNECTTIMEOUT, connectTimeout) &&
                    SetOpt(c, CURLOPT_XFERINFOFUNCTION, &KeepWatchdogFed) && SetOpt(c, CURLOPT_NOPROGRESS, 0L);
    if (!ok) return fail(u_string("request options could not be applied"));

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) im.httpStatus = status;
    // The handle keeps pointers to the body and the headers; drop them
    // before the caller's body or our headers go away.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    if (rc != CURLE_OK) return fail(im.Describe(rc));

    im.lastError = u_string();
    u_string result(std::move(im.reply.body));
    im.reply.body.clear();
    return result;
}

bool HttpClient::CheckHandshake(const std::string& host, std::string* detail) {
    Impl& im = *impl_;
    detail->clear();
    im.errorBuffer[0] = '\0';
    if (!UseMbedTls()) return false;
    CURL* c = im.easy.get();
    const std::string url = "https://" + host + "/";
    const long connectTimeout = im.settings.connectTimeoutSeconds > 0 ? im.settings.connectTimeoutSeconds
                                                                      : HttpSettings().connectTimeoutSeconds;
    const bool ok = host.find('\0') == std::string::npos && SetOpt(c, CURLOPT_URL, url.c_str()) &&
                    SetOpt(c, CURLOPT_PROTOCOLS_STR, "https") && SetOpt(c, CURLOPT_CONNECT_ONLY, 1L) &&
                    SetOpt(c, CURLOPT_NOSIGNAL, 1L) && SetOpt(c, CURLOPT_ERRORBUFFER, im.errorBuffer) &&
                    SetOpt(c, CURLOPT_CONNECTTIMEOUT, connectTimeout) &&
                    SetOpt(c, CURLOPT_TIMEOUT, TimeoutOf(im.settings));
    if (!ok) {
        im.lastError = "request options could not be applied";
        return false;
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        im.lastError = im.Describe(rc);
        *detail = im.errorBuffer;
        return false;
    }
    im.lastError = u_string();
    return true;
}

const u_string& HttpClient::LastError() const {
    return impl_->lastError;
}

long HttpClient::LastHttpStatus() const {
    return impl_->httpStatus;
}

bool HttpClient::WriteBody(const std::map<std::string, Json::Value>& body, TextBuffer* out) {
    return JsonTextWriter::Write(
        [&](JsonTextWriter& w) {
            w.Raw('{');
            bool first = true;
            for (const auto& member : body) {
                if (!first) w.Raw(',');
                first = false;
                w.String(member.first);
                w.Raw(':');
                w.Value(member.second);
            }
            w.Raw('}');
        },
        out);
}

std::string HttpClient::SerializeBody(const std::map<std::string, Json::Value>& body) {
    TextBuffer text;
    if (!WriteBody(body, &text)) throw std::bad_alloc();
    return text.str();
}

}  // namespace VORN
