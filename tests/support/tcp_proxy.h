// A TCP proxy on 127.0.0.1 that the test controls: every connection is passed through to
// TARGET until cut() closes them all; while cut, new connections are closed as they come;
// resume() lets them through again.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class TcpProxy {
public:
    explicit TcpProxy(int target) : target_(target) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 64);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~TcpProxy() {
        done_ = true;
        thread_.join();
        close_all();
        close(listener_);
    }
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }
    void cut() {
        std::lock_guard<std::mutex> hold(mutex_);
        cut_ = true;
        close_all();
    }
    void resume() {
        std::lock_guard<std::mutex> hold(mutex_);
        cut_ = false;
    }

private:
    struct Pair {
        int a, b;
    };
    void close_all() {
        for (Pair& p : pairs_) {
            shutdown(p.a, SHUT_RDWR);
            shutdown(p.b, SHUT_RDWR);
            close(p.a);
            close(p.b);
        }
        pairs_.clear();
    }
    void loop() {
        while (!done_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> hold(mutex_);
                for (const Pair& p : pairs_) fds.push_back({p.a, POLLIN, 0}), fds.push_back({p.b, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            std::lock_guard<std::mutex> hold(mutex_);
            if (fds[0].revents & POLLIN) accept_one();
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                for (size_t k = 0; k < pairs_.size(); ++k) {
                    Pair& p = pairs_[k];
                    if (p.a != fds[i].fd && p.b != fds[i].fd) continue;
                    const int from = fds[i].fd, to = from == p.a ? p.b : p.a;
                    char buf[16384];
                    const ssize_t n = read(from, buf, sizeof buf);
                    if (n <= 0 || write(to, buf, size_t(n)) != n) {
                        close(p.a);
                        close(p.b);
                        pairs_.erase(pairs_.begin() + long(k));
                    }
                    break;
                }
            }
        }
    }
    void accept_one() {
        const int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        if (cut_) {
            close(c);
            return;
        }
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(target_));
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            close(s);
            return;
        }
        pairs_.push_back({c, s});
    }

    int target_, port_ = 0, listener_ = -1;
    std::atomic<bool> done_{false};
    bool cut_ = false;
    std::mutex mutex_;
    std::vector<Pair> pairs_;
    std::thread thread_;
};
