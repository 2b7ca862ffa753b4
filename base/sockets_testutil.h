// For tests of the helpers we start: listeners that count what reaches them; the Unix sockets a
// marked process holds; whether any process of a child's group listens on TCP, read from the
// kernel's socket tables and each process's descriptors, and whether any of it still runs; whether
// any process whose command line holds a marker still runs (one in a sandbox's namespaces has other
// ids and another group, but the same command line).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace mq::socktest {

// Listeners of ours that count what reaches them: TCP and UDP on the loopback, a Unix socket by path.
struct listeners {
  int tcp = -1, udp = -1, unixFd = -1;
  int tcpPort = 0, udpPort = 0;
  std::string unixPath;
  explicit listeners(const std::string& socketPath) : unixPath(socketPath) {
    for (int* fd : {&tcp, &udp}) {
      *fd = ::socket(AF_INET, (fd == &tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      if (fd == &tcp) ::listen(*fd, 8);
      ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
      (fd == &tcp ? tcpPort : udpPort) = ntohs(a.sin_port);
    }
    unixFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    snprintf(u.sun_path, sizeof u.sun_path, "%s", unixPath.c_str());
    if (::bind(unixFd, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0) ::listen(unixFd, 8);
  }
  ~listeners() {
    for (int fd : {tcp, udp, unixFd}) ::close(fd);
  }
  listeners(const listeners&) = delete;
  listeners& operator=(const listeners&) = delete;
  // What reached them since the last look: TCP connections, datagrams, Unix connections.
  std::string reached() {
    int counts[3] = {0, 0, 0};
    for (int c; (c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++counts[0]) ::close(c);
    char b[64];
    while (::recv(udp, b, sizeof b, 0) >= 0) ++counts[1];
    for (int c; (c = ::accept4(unixFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++counts[2]) ::close(c);
    return "tcp " + std::to_string(counts[0]) + " udp " + std::to_string(counts[1]) + " unix " + std::to_string(counts[2]);
  }
};

// The paths of the Unix sockets held open by processes whose environment holds marker (each read
// in the network namespace of the process that holds it).
inline std::set<std::string> unixSocketsOf(const std::string& marker) {
  std::set<std::string> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (atoi(e->d_name) <= 0) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::ifstream envFile(base + "/environ");
    std::string env((std::istreambuf_iterator<char>(envFile)), std::istreambuf_iterator<char>());
    if (env.find(marker) == std::string::npos) continue;
    std::set<std::string> inodes;
    DIR* fds = opendir((base + "/fd").c_str());
    while (dirent* f = fds ? readdir(fds) : nullptr) {
      char target[256];
      ssize_t n = readlink((base + "/fd/" + f->d_name).c_str(), target, sizeof target - 1);
      std::string t(target, size_t(n > 0 ? n : 0));
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    if (fds) closedir(fds);
    std::ifstream f(base + "/net/unix");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream s(line);
      std::string num, refs, proto, flags, type, st, inode, path;
      s >> num >> refs >> proto >> flags >> type >> st >> inode >> path;
      if (inodes.count(inode) && path.starts_with("/")) out.insert(path);
    }
  }
  if (d) closedir(d);
  return out;
}

// The inodes of TCP sockets (v4 and v6) that listen.
inline std::set<std::string> listeningInodes() {
  std::set<std::string> out;
  for (const char* t : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(t);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream s(line);
      std::string sl, local, remote, st, q, tm, retr, uid, timeout, inode;
      s >> sl >> local >> remote >> st >> q >> tm >> retr >> uid >> timeout >> inode;
      if (st == "0A") out.insert(inode);
    }
  }
  return out;
}

// True when any process of the group holds a listening TCP socket.
inline bool groupListens(pid_t pgid) {
  auto listening = listeningInodes();
  DIR* d = opendir("/proc");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || getpgid(pid) != pgid) continue;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    while (dirent* f = fds ? readdir(fds) : nullptr) {
      char target[256];
      ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, size_t(n));
      if (t.starts_with("socket:[") && listening.count(t.substr(8, t.size() - 9))) found = true;
    }
    if (fds) closedir(fds);
  }
  if (d) closedir(d);
  return found;
}

// True when a process of the group still runs (zombies waiting to be reaped do not count).
inline bool groupRuns(pid_t pgid) {
  DIR* d = opendir("/proc");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || getpgid(pid) != pgid) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') found = true;
  }
  if (d) closedir(d);
  return found;
}

// True when a process whose command line holds marker still runs (zombies do not count).
inline bool markedRuns(const std::string& marker) {
  DIR* d = opendir("/proc");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (atoi(e->d_name) <= 0) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::ifstream cmd(base + "/cmdline"), st(base + "/stat");
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>()), stat;
    std::getline(st, stat);
    size_t close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && line.find(marker) != std::string::npos) found = true;
  }
  if (d) closedir(d);
  return found;
}

}  // namespace mq::socktest
