// Filters of system calls a child takes on between fork and exec (base/proc applies them, the
// sandbox makes them): which sockets an outside program may make. Landlock keeps a program from
// files, but not from a socket that has a path (the session bus, an agent, our own hand-over
// socket) nor from UDP; this filter refuses the socket itself.
#pragma once

#include <linux/filter.h>

#include <vector>

namespace mq {

// A program for the kernel's seccomp filter: a child under it makes no socket of any family but
// AF_UNIX, and that one only when unixSockets is set (a pair of connected sockets, which reaches
// nothing outside the process, stays allowed). io_uring, which makes sockets without socket(2), is
// refused as missing. A socket refused fails with EACCES; every other call goes through unchanged.
std::vector<sock_filter> socketFilter(bool unixSockets);

}  // namespace mq
