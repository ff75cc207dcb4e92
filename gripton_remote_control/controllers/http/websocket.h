// The server side of a WebSocket taken over from an HTTP connection. Only for
// the server's own translation units: it names the network library's types.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <expected>
#include <memory>

#include "gripton_remote_control/controllers/http/http.h"

namespace gripton_remote_control::controllers::http {

// Completes the handshake answering `req` on `sock` (whose descriptor the
// connection takes over) and returns the connection. While `maxSockets`
// WebSockets of the process are open the handshake is answered 503 instead.
std::expected<std::shared_ptr<WebSocketConn>, platform::Error> AcceptWebSocket(
    const std::shared_ptr<boost::asio::ip::tcp::socket>& sock,
    const boost::beast::http::request<boost::beast::http::string_body>& req, std::size_t maxSockets);

}  // namespace gripton_remote_control::controllers::http
