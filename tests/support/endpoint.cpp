/*
 * Runs scripts/msg-endpoint.py under python3 as a child in its own process group, with a
 * self-signed certificate made by the openssl tool, and reads back what the script stores. Start
 * makes the certificate and the store directory in the constructor's temporary directory, spawns
 * the script with pipes on its standard input and output, and waits up to 20 s for a "PORT <n>"
 * line. Only after that line does child_ get set, so Ok() means a fully started endpoint. Tests
 * steer replies through reply.json and read requests from the NNNN.meta, NNNN.body and
 * NNNN.answered files, parsed with JsonCpp. The destructor stops the process group first and then
 * removes the directory.
 */
#include "support/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/wait.h"

// posix_spawnp takes an environment array; environ passes the test process's own environment
// unchanged to openssl and python3.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Closes the descriptor held so far, takes o's and leaves o empty, so o's destructor closes
    // nothing; self-move is a no-op.
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            Reset(o.fd_);
            o.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct SpawnActions {
    posix_spawn_file_actions_t fa;
    SpawnActions() { posix_spawn_file_actions_init(&fa); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Pointers into args' own storage: args must outlive the result and must not be resized while it
// is in use. The final null is the terminator exec needs.
std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

std::string ReadWholeFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes via a temporary name and rename, so the endpoint never reads half.
void WriteAtomic(const fs::path& target, const std::string& content) {
    // The temporary file sits in the same directory, so rename stays within one file system and
    // replaces target in one step.
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) {
            ADD_FAILURE() << "cannot write " << tmp;
            return;
        }
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) ADD_FAILURE() << "cannot rename " << tmp << ": " << ec.message();
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

struct TestEndpoint::Child {
    pid_t pid = -1;
    UniqueFd stdinWrite;  // its closing ends the child too (--exit-on-stdin-eof)
    UniqueFd stdoutRead;

    // The child leads its own process group, so that signals reach the
    // interpreter even when "python3" is a wrapper that runs it as a
    // grandchild.
    ~Child() {
        if (pid <= 0) return;
        ::kill(-pid, SIGTERM);
        const bool ended = WaitFor(
            [&] {
                int status = 0;
                const pid_t r = ::waitpid(pid, &status, WNOHANG);
                // Also stops waiting when waitpid fails for a reason other than EINTR, for
                // instance ECHILD for a child already reaped.
                return r == pid || (r < 0 && errno != EINTR);
            },
            3000, 10);
        if (ended) return;
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
};

std::string ReceivedRequest::Header(const std::string& name) const {
    const std::string want = Lower(name);
    for (const auto& h : headers) {
        if (Lower(h.first) == want) return h.second;
    }
    return "";
}

bool ReceivedRequest::HasHeader(const std::string& name) const {
    const std::string want = Lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return Lower(h.first) == want; });
}

std::vector<std::string> TestEndpoint::CertCommand(const std::string& certPath, const std::string& keyPath,
                                                   const CertOptions& cert) {
    std::string san = "subjectAltName=DNS:" + cert.dnsName;
    if (!cert.ipAddress.empty()) san += ",IP:" + cert.ipAddress;
    // A P-256 EC key, left unencrypted by -nodes, with a certificate valid for 30 days.
    return {"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            keyPath,
            "-out",
            certPath,
            "-days",
            "30",
            "-subj",
            "/CN=" + cert.dnsName,
            "-addext",
            san};
}

std::string TestEndpoint::MakeSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                                             const CertOptions& cert) {
    std::vector<std::string> args = CertCommand(certPath, keyPath, cert);
    std::vector<char*> argv = Argv(args);
    const std::string logPath = certPath + ".openssl.log";

    SpawnActions actions;
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    // openssl's output and errors both go to a log beside the certificate. fd 2 is duplicated from
    // fd 1 after fd 1 is opened, so these actions must stay in this order. The log's text becomes
    // the error message, and then the log is deleted.
    posix_spawn_file_actions_addopen(&actions.fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions.fa, nullptr, argv.data(), environ);
    if (rc != 0) return std::string("cannot run openssl: ") + std::strerror(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return "cannot wait for openssl";
    }
    const std::string log = ReadWholeFile(logPath);
    std::error_code ec;
    fs::remove(logPath, ec);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "openssl failed: " + log;
    return "";
}

TestEndpoint::TestEndpoint(const CertOptions& cert, int port) {
    // mkdtemp fills in XXXXXX in place, so templ ends up holding the created directory's name. On
    // failure dir_ stays empty and the destructor removes nothing.
    std::string templ = (fs::temp_directory_path() / "trelvano-ep.XXXXXX").string();
    if (::mkdtemp(&templ[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    dir_ = templ;
    Start(cert, port);
}

TestEndpoint::~TestEndpoint() {
    // The child is stopped before its certificate and store are deleted beneath it.
    child_.reset();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void TestEndpoint::Start(const CertOptions& cert, int port) {
    const std::string err = MakeSelfSignedCert(CaFile(), (fs::path(dir_) / "key.pem").string(), cert);
    if (!err.empty()) {
        ADD_FAILURE() << err;
        return;
    }
    std::error_code ec;
    fs::create_directory(StoreDir(), ec);
    if (ec) {
        ADD_FAILURE() << "cannot create " << StoreDir() << ": " << ec.message();
        return;
    }

    // Both pipes are O_CLOEXEC, so only the copies dup2'd onto fd 0 and 1 reach the script,
    // because dup2 clears the flag on the copy. Each end is wrapped at once, so every early return
    // closes it.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    UniqueFd inRead(in[0]), inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    UniqueFd outRead(out[0]), outWrite(out[1]);

    std::vector<std::string> args = {"python3",
                                     std::string(TRELVANO_SOURCE_DIR) + "/scripts/msg-endpoint.py",
                                     "--cert",
                                     CaFile(),
                                     "--key",
                                     (fs::path(dir_) / "key.pem").string(),
                                     "--store",
                                     StoreDir(),
                                     "--port",
                                     std::to_string(port),
                                     "--host",
                                     "127.0.0.1",
                                     "--exit-on-stdin-eof"};
    std::vector<char*> argv = Argv(args);
    SpawnActions actions;
    posix_spawn_file_actions_adddup2(&actions.fa, inRead.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions.fa, outWrite.Get(), 1);
    SpawnAttr attr;
    // Process group 0 makes the child's group id equal to its pid, which Child's destructor relies
    // on for kill(-pid).
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr.attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), environ);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start msg-endpoint.py: " << std::strerror(rc);
        return;
    }
    auto child = std::make_unique<Child>();
    child->pid = pid;
    child->stdinWrite = std::move(inWrite);
    child->stdoutRead = std::move(outRead);
    inRead.Reset();
    outWrite.Reset();  // so that the child's exit shows as end of file

    // Wait for "PORT <n>\n".
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Accumulates chunks until a newline arrives, since the line may come split across reads;
    // anything after the first newline is kept but ignored.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            ADD_FAILURE() << "msg-endpoint.py did not report its port in time";
            return;  // child's destructor stops it
        }
        pollfd p{child->stdoutRead.Get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // A timed-out poll loops back to the deadline check, which ends the wait.
        if (n <= 0) continue;
        char buf[256];
        const ssize_t r = ::read(child->stdoutRead.Get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // End of file means every write end of the output pipe is closed; after outWrite.Reset()
        // only the child holds one, so it has exited or closed its output.
        if (r <= 0) {
            ADD_FAILURE() << "msg-endpoint.py exited before listening (see its messages above)";
            return;
        }
        line.append(buf, static_cast<std::size_t>(r));
    }
    // atoi stops at the newline, so "PORT 43817\n" gives port_ 43817; a non-number or 0 gives 0
    // and fails.
    if (line.compare(0, 5, "PORT ") != 0 || (port_ = std::atoi(line.c_str() + 5)) <= 0) {
        ADD_FAILURE() << "unexpected first line from msg-endpoint.py: " << line;
        port_ = 0;
        return;
    }
    // Set only on success, so each failed branch above leaves child_ null, and the local Child
    // stops the process.
    child_ = std::move(child);
}

std::string TestEndpoint::Host() const {
    return "localhost:" + std::to_string(port_);
}

std::string TestEndpoint::CaFile() const {
    return (fs::path(dir_) / "cert.pem").string();
}

std::string TestEndpoint::StoreDir() const {
    return (fs::path(dir_) / "store").string();
}

void TestEndpoint::SetReply(const std::string& json) {
    WriteAtomic(fs::path(StoreDir()) / "reply.json", json);
}

void TestEndpoint::ClearReply() {
    std::error_code ec;
    fs::remove(fs::path(StoreDir()) / "reply.json", ec);
}

std::vector<int> TestEndpoint::StoredSeqs() const {
    std::vector<int> seqs;
    std::error_code ec;
    // These error-code overloads make a missing store directory yield an empty list instead of an
    // exception.
    for (fs::directory_iterator it(StoreDir(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string stem = p.stem().string();
        // Only stems made of digits with a .meta extension count, so reply.json and its temporary
        // file are skipped; "0003.meta" gives 3.
        if (p.extension() == ".meta" && !stem.empty() &&
            std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            seqs.push_back(std::atoi(stem.c_str()));
        }
    }
    // Directory order is unspecified, so sorting the numbers (not the names) yields arrival order.
    std::sort(seqs.begin(), seqs.end());
    return seqs;
}

std::vector<ReceivedRequest> TestEndpoint::Requests() const {
    std::vector<ReceivedRequest> out;
    for (int seq : StoredSeqs()) {
        char stem[32];
        // seq 7 reads 0007.body, 0007.meta and 0007.answered.
        std::snprintf(stem, sizeof stem, "%04d", seq);
        const fs::path base = fs::path(StoreDir()) / stem;
        ReceivedRequest req;
        req.seq = seq;
        req.body = ReadWholeFile(base.string() + ".body");

        Json::Value meta;
        std::string errs;
        std::istringstream metaText(ReadWholeFile(base.string() + ".meta"));
        Json::CharReaderBuilder reader;
        // An unreadable .meta is reported and its request skipped, so the result can be shorter
        // than RequestCount().
        if (!Json::parseFromStream(reader, metaText, &meta, &errs) || !meta.isObject()) {
            ADD_FAILURE() << "unreadable " << base << ".meta: " << errs;
            continue;
        }
        if (meta["method"].isString()) req.method = meta["method"].asString();
        if (meta["target"].isString()) req.target = meta["target"].asString();
        if (meta["reply"]["mode"].isString()) req.replyMode = meta["reply"]["mode"].asString();
        if (meta["arrival"].isNumeric()) req.arrival = meta["arrival"].asDouble();
        Json::Value answered;
        // A missing or invalid .answered file leaves answered at 0.
        std::istringstream answeredText(ReadWholeFile(base.string() + ".answered"));
        if (Json::parseFromStream(reader, answeredText, &answered, &errs) && answered["answered"].isNumeric())
            req.answered = answered["answered"].asDouble();
        if (meta["headers"].isArray()) {
            for (const auto& h : meta["headers"]) {
                // A header entry of any other shape than a pair of strings is silently dropped.
                if (h.isArray() && h.size() == 2 && h[0].isString() && h[1].isString()) {
                    req.headers.emplace_back(h[0].asString(), h[1].asString());
                }
            }
        }
        out.push_back(std::move(req));
    }
    return out;
}

std::vector<std::string> TestEndpoint::Bodies() const {
    std::vector<std::string> bodies;
    for (auto& r : Requests()) bodies.push_back(std::move(r.body));
    return bodies;
}

std::size_t TestEndpoint::RequestCount() const {
    return StoredSeqs().size();
}

bool TestEndpoint::WaitForRequests(std::size_t n, int timeoutMs) const {
    return WaitFor([&] { return RequestCount() >= n; }, timeoutMs, 10);
}

}  // namespace testsupport
