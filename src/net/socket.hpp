#pragma once
// Sockets that a child process does not inherit. Asio opens its sockets without SOCK_CLOEXEC, so
// a child that runs another program (the web view's processes, a browser opened for a link)
// would keep a port bound or a connection open after the program let go of it. The socket is made
// close-on-exec in the same call that creates it, so a fork on another thread cannot catch it
// in between.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace net {

// Opens `socket` (closed) for `protocol` as a close-on-exec socket.
template <class Socket>
void open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol, boost::system::error_code& ec) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
}

}  // namespace net
