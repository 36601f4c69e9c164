// A private PostgreSQL server for a test: initdb into a temporary folder owned by an
// ordinary user (nobody when the tests run as root), a socket in that folder and TCP on
// 127.0.0.1 on a free port. The server runs as a child that gets SIGQUIT (an immediate
// shutdown) when the test process dies any other way, and is shut down by the destructor.
// Local (socket) connections are trusted; TCP ones need the superuser's password.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg_client.h"
#include "support/ordinary_user.h"
#include "support/temp_dir.h"

inline const char* PG_BIN = "/usr/lib/postgresql/15/bin";

// A TCP port on 127.0.0.1 that nothing listens on now.
inline int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Forks a child with the ordinary user's ids that dies by DEATH_SIGNAL with the test, and
// execs ARGS (output to LOG), in the network namespace NETNS when one is named.
inline pid_t spawn_as_ordinary_user(const std::vector<std::string>& args, const std::string& log, int death_signal,
                                    const std::string& netns = "") {
    const pid_t test = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!netns.empty()) {
        const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(125);
        close(ns);
    }
    if (running_as_root() &&
        (setgroups(0, nullptr) != 0 || setgid(ordinary_gid()) != 0 || setuid(ordinary_uid()) != 0))
        _exit(126);
    // After the ids changed: a change of ids clears the parent-death signal.
    if (prctl(PR_SET_PDEATHSIG, death_signal) != 0 || getppid() != test) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Where a server listens: TCP on LISTEN (addresses, comma-separated), in the network
// namespace NETNS ("" : the test's own), clients of CLIENTS (a CIDR) let in by password.
struct PgServerPlace {
    std::string listen = "127.0.0.1";
    std::string netns;
    std::string clients;
};

struct PgServer {
    static constexpr const char* USER = "torvek";
    static constexpr const char* PASSWORD = "Sw0rdfish-7q";
    TempDir dir{false};
    std::string data, log;
    int port = 0;
    pid_t pid = -1;
    bool ready = false;
    std::string why;  // what went wrong when it is not ready
    PgServerPlace place;

    explicit PgServer(PgServerPlace where = {}) : place(std::move(where)) {
        data = dir.file("data");
        log = dir.file("server.log");
        chown(dir.path.c_str(), ordinary_uid(), ordinary_gid());
        dir.write("pw", PASSWORD);
        chown(dir.file("pw").c_str(), ordinary_uid(), ordinary_gid());
        const pid_t init = spawn_as_ordinary_user({std::string(PG_BIN) + "/initdb", "-D", data, "-U", USER,
                                                   "--pwfile=" + dir.file("pw"), "--auth-local=trust",
                                                   "--auth-host=scram-sha-256", "-E", "UTF8", "--no-instructions",
                                                   "--no-sync"},
                                                  log, SIGKILL);
        int status = 0;
        if (waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            why = "initdb failed: " + dir.read("server.log");
            return;
        }
        if (!place.clients.empty()) {
            std::ofstream hba(data + "/pg_hba.conf", std::ios::app);
            hba << "host all all " << place.clients << " scram-sha-256\n";
        }
        ready = start();
    }
    ~PgServer() { stop(); }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Starts the server (again: on the same port) and waits until it takes connections.
    bool start() {
        if (!port) port = free_tcp_port();
        pid = spawn_as_ordinary_user({std::string(PG_BIN) + "/postgres", "-D", data, "-k", dir.path.string(), "-p",
                                      std::to_string(port), "-h", place.listen, "-c", "fsync=off", "-c",
                                      "max_connections=200", "-c", "shared_buffers=16MB"},
                                     log, SIGQUIT, place.netns);
        for (int i = 0; i < 1500; ++i) {
            PgClient c;
            std::string ignored;
            if (c.connect(socket_conninfo(), ignored)) return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                why = "the server ended: " + dir.read("server.log");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why = "the server does not answer: " + dir.read("server.log");
        return false;
    }
    // A fast shutdown: every connection ended, then the server.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGINT);
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string socket_conninfo(const std::string& db = "postgres") const {
        return "host=" + dir.path.string() + " port=" + std::to_string(port) + " user=" + USER + " dbname=" + db;
    }
    std::string tcp_conninfo(const std::string& db, int via_port = 0) const {
        return "host=127.0.0.1 port=" + std::to_string(via_port ? via_port : port) + " user=" + USER +
               " password=" + PASSWORD + " dbname=" + db;
    }
    // A fresh database for one test; its socket connection string.
    std::string fresh_database(const std::string& name) {
        PgClient c;
        std::string ignored;
        if (!c.connect(socket_conninfo(), ignored)) return "";
        c.exec(("DROP DATABASE IF EXISTS " + name).c_str());
        if (!c.exec(("CREATE DATABASE " + name).c_str()).ok) return "";
        return socket_conninfo(name);
    }
    // Runs SQL on CONNINFO's database; the result.
    static PgResult sql(const std::string& conninfo, const std::string& text, const std::vector<PgValue>& params = {}) {
        PgClient c;
        std::string why;
        if (!c.connect(conninfo, why)) {
            PgResult r;
            r.error = why;
            return r;
        }
        return c.exec(text.c_str(), params);
    }
};

// The server every test of a binary shares (started once, shut down at exit).
inline PgServer& shared_pg_server() {
    static PgServer server;
    return server;
}
