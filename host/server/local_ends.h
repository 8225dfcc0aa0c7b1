#pragma once
// The daemon's ends of the socket pairs the door hands over are local sockets: they have no
// TCP options, and the kernel refuses each try to set one. The daemon learns that a socket is
// not TCP only from a refusal with ENOPROTOOPT, which a local socket never gives (it gives
// EOPNOTSUPP), so it would try again, twice, after every answer. The process's setsockopt
// answers a TCP option on a descriptor marked here with ENOPROTOOPT itself, without asking
// the kernel: the daemon then leaves the socket's options alone from the first answer on.
// Every other call goes to the kernel as it is.

namespace gaugebench::localEnds {

// Marks `fd` as the daemon's end of a pair, before the daemon gets it; forget() before it is
// closed (the daemon's closed notice), so that a descriptor reused by a TCP socket is not.
void mark(int fd);
void forget(int fd);

}  // namespace gaugebench::localEnds
