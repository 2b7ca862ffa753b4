// Tests only: a listener on 127.0.0.1 that answers nothing useful and remembers every connection made
// to it and the first line of whatever was sent, so a test can tell that nothing reached it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mq::testing {

class standInServer {
 public:
  standInServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~standInServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  standInServer(const standInServer&) = delete;
  standInServer& operator=(const standInServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // One entry per connection: the first line sent on it, or "(nothing sent)".
  std::vector<std::string> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      pollfd q{c, POLLIN, 0};
      char buf[512];
      if (::poll(&q, 1, 1000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
      }
      if (size_t nl = got.find_first_of("\r\n"); nl != std::string::npos) got.resize(nl);
      if (got.empty()) got = "(nothing sent)";
      else {
        static const char kReply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, kReply, sizeof kReply - 1);
      }
      ::close(c);
      std::lock_guard g(mu_);
      seen_.push_back(got);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace mq::testing
