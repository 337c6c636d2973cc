/*
 * Accepts clients on one thread and gives each its own thread, which sleeps for the delay,
 * connects to the target and then copies bytes both ways until either side ends. The threads share
 * a stop flag and, under one mutex, the list of open sockets. Destruction relies on both: the flag
 * ends the waiting loops, and shutting the listed sockets down wakes threads blocked in a read or
 * write.
 */
#pragma once
// A loopback TCP relay to a real server that lets every connection wait before the server
// is reached, so the client sees the server's first bytes only after the delay. Each
// connection waits on its own, so parallel clients are delayed in parallel.
//
//   test::DelayRelay slow(env.host, env.tls_port, std::chrono::milliseconds(1000));
//   routes.add("imap.example.test", 993, "127.0.0.1", slow.port());
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrel::test {

class DelayRelay {
 public:
  // The target must be a numeric IPv4 address, as inet_pton() resolves no names. Port 0 lets the
  // system choose a free port, read back with getsockname(). Listening starts before the thread
  // does, so clients can connect once the constructor returns.
  DelayRelay(std::string target_host, uint16_t target_port, std::chrono::milliseconds delay)
      : host_(std::move(target_host)), target_port_(target_port), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayRelay() {
    running_ = false;
    // With the acceptor joined first, no new thread or client socket can be added while the rest
    // is torn down.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because a thread just past its delay still needs it to list its
    // server socket. Descriptors are closed only after the joins, so no thread can use a number
    // that has been reused.
    for (auto& t : pipes_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_fd_);
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    while (running_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(client);
      pipes_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    auto until = std::chrono::steady_clock::now() + delay_;
    while (running_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons(target_port_);
    ::inet_pton(AF_INET, host_.c_str(), &t.sin_addr);
    {
      // Listed before connecting, so that the destructor can shut it down. If the destructor has
      // already gone through the list, the flag checked next is false and no connection is made.
      std::lock_guard lock(mu_);
      open_.push_back(server);
    }
    if (!running_ || ::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    char buf[65536];
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
      // The 100 ms limit lets an idle connection notice the stop flag.
      if (::poll(p, 2, 100) < 0) break;
      if (!running_) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        // write() may take only part of the buffer, so the rest is sent from off before more is
        // read.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }

  std::string host_;
  uint16_t target_port_;
  std::chrono::milliseconds delay_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pipes_;
};

}  // namespace vrel::test
