#pragma once
// A TCP connection on a close-on-exec socket, for the clients on Beast streams.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "net/socket.hpp"
#include "rt/rt.hpp"

namespace net {

// Connects `stream` (a beast::basic_stream, whose expiry bounds the attempts) to the first of
// `endpoints` that takes the connection, opening a close-on-exec socket for each attempt. Gives
// the last attempt's error, "not found" when there was none to try; an abort or a time-out ends
// the attempts.
template <class Stream, class Endpoints>
rt::Task<boost::system::error_code> connect_cloexec(Stream& stream, const Endpoints& endpoints) {
    boost::system::error_code ec = boost::asio::error::not_found;
    for (const auto& entry : endpoints) {
        auto& socket = stream.socket();
        boost::system::error_code ignored;
        socket.close(ignored);
        ec = {};
        open_cloexec(socket, entry.endpoint().protocol(), ec);
        if (ec) continue;
        auto [cec] = co_await stream.async_connect(entry.endpoint(), boost::asio::as_tuple(boost::asio::use_awaitable));
        ec = cec;
        if (!ec || ec == boost::asio::error::operation_aborted || ec == boost::beast::error::timeout) break;
    }
    co_return ec;
}

}  // namespace net
