#include "support/db_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_db.h"
#include "support/wait.h"

namespace testsupport {

namespace {

// A socket bound to 127.0.0.1 on a port the kernel picks; -1 on failure.
int BindLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port; getsockname then reads back the one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// waitpid with WNOHANG both checks and reaps, so a true result leaves no zombie; it polls every 20
// ms.
bool Exited(int pid, int timeoutMs) {
    return WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, timeoutMs, 20);
}

}  // namespace

int FreeLoopbackPort() {
    int port = 0;
    int fd = BindLoopback(&port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

SilentServer::SilentServer() {
    fd_ = BindLoopback(&port_);
    if (fd_ < 0 || listen(fd_, 64) != 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
}

SilentServer::SilentServer(const std::string& socketDir, int port) : port_(port) {
    socketPath_ = socketDir + "/.s.PGSQL." + std::to_string(port);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, hence >= rather than >.
    if (socketPath_.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << "socket path too long: " << socketPath_;
        return;
    }
    std::copy(socketPath_.begin(), socketPath_.end(), addr.sun_path);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0)
        ADD_FAILURE() << "cannot listen on " << socketPath_;
}

SilentServer::~SilentServer() {
    if (fd_ >= 0) close(fd_);
    if (!socketPath_.empty()) unlink(socketPath_.c_str());
}

bool SilentServer::WaitForCaller(int timeoutMs) const {
    pollfd p = {fd_, POLLIN, 0};
    // A listening socket reports POLLIN when a connection waits in its queue; a failed constructor
    // (fd_ < 0) gives false.
    return fd_ >= 0 && poll(&p, 1, timeoutMs) == 1;
}

std::string SilentServer::ConnectionString(const std::string& extra) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=x user=x" +
           (extra.empty() ? "" : " " + extra);
}

Pgbouncer::Pgbouncer() {
    // The port is free when chosen but may be taken before pgbouncer binds
    // it: a few attempts.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
        int port = FreeLoopbackPort();
        // A failed Start can leave a live child that never answered within 20 s, so Stop kills and
        // reaps it before the next port.
        if (port > 0 && !Start(port)) Stop();
    }
    if (pid_ <= 0) ADD_FAILURE() << "pgbouncer did not start: " << Log();
}

Pgbouncer::~Pgbouncer() {
    Stop();
}

bool Pgbouncer::Start(int port) {
    port_ = port;
    const std::string dir = dir_.Path();
    {
        std::ofstream users(dir + "/userlist.txt");
        users << "\"postgres\" \"\"\n";
        std::ofstream ini(dir + "/pgbouncer.ini");
        // The wildcard database entry forwards every database name to the test server; the empty
        // unix_socket_dir keeps pgbouncer on TCP only.
        ini << "[databases]\n* = host=" << PgHost() << " port=" << PgPort() << "\n"
            << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port << "\nunix_socket_dir =\n"
            << "auth_type = trust\nauth_file = " << dir << "/userlist.txt\npool_mode = session\n"
            << "logfile = " << dir << "/pgbouncer.log\npidfile = " << dir << "/pgbouncer.pid\n"
            << "max_client_conn = 50\ndefault_pool_size = 10\n";
    }
    // pgbouncer refuses to run as root.
    const passwd* pg = getuid() == 0 ? getpwnam("postgres") : nullptr;
    // As root, the directory goes to the postgres user, so pgbouncer running as that user can
    // write its log and pid file.
    if (pg != nullptr && chown(dir.c_str(), pg->pw_uid, pg->pw_gid) != 0) return false;
    const std::string ini = dir + "/pgbouncer.ini";
    pid_ = fork();
    if (pid_ == 0) {
        // setgid comes before setuid, because after dropping the uid the process may no longer
        // change its group; 126 and 127 tell the two failures apart.
        if (pg != nullptr && (setgid(pg->pw_gid) != 0 || setuid(pg->pw_uid) != 0)) _exit(126);
        execl("/usr/sbin/pgbouncer", "pgbouncer", "-q", ini.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) return false;
    const std::string probe = ConnectionString("postgres") + " connect_timeout=2";
    bool up = false;
    WaitFor(
        [&] {
            // A child that has exited ends the wait early; pid_ = -1 records that it is already
            // reaped, so Stop does nothing.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            PGconn* conn = PQconnectdb(probe.c_str());
            up = PQstatus(conn) == CONNECTION_OK;
            PQfinish(conn);
            return up;
        },
        20000, 100);
    return up;
}

void Pgbouncer::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!Exited(pid_, 5000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string Pgbouncer::ConnectionString(const std::string& dbname) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + dbname + " user=postgres";
}

std::string Pgbouncer::Log() const {
    return ReadFile(dir_.Path() + "/pgbouncer.log");
}

}  // namespace testsupport
