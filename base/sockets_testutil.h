// For tests of the helpers we start: whether any process of a child's group listens on TCP, read
// from the kernel's socket tables and each process's descriptors, and whether any of it still runs;
// whether any process whose command line holds a marker still runs (one in a sandbox's namespaces
// has other ids and another group, but the same command line).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace mq::socktest {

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
