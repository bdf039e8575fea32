// The hub link's WebSocket connection (ws:// or wss://): the dial with its time-out, and
// reads and writes with deadlines. Every network operation runs on the I/O thread of the
// io_context it is given; the calling thread waits for the result.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "hub_url.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace tovi {

// The link's open connection as the Hub writes to it. Tests attach their own to drive the
// message logic without a network.
class HubConn {
 public:
  virtual ~HubConn() = default;
  // Writes one text message; "" on success, else the error text. Called with the link's
  // lock held, one write at a time.
  virtual std::string writeText(const std::string& text) = 0;
};

class WsConn : public HubConn {
 public:
  // Reads one message with the given deadline; returns {error, data}; error "" on success.
  virtual std::pair<std::string, std::string> read(std::chrono::milliseconds deadline) = 0;
  // Closes the network connection at once, without a closing handshake.
  virtual void closeNow() = 0;
};

// Largest message the connection reads.
inline constexpr size_t kMaxHubMessage = 1048576;

// Connects to u (ws:// or wss://, checked against tls's roots), upgrades and returns the
// connection, or none and the error ("dial host:port: ..."); the whole dial is bounded by
// limit, every later write by writeDeadline. Blocks until done: never call on ioc's thread.
std::pair<std::shared_ptr<WsConn>, std::string> dialWs(boost::asio::io_context& ioc,
                                                       boost::asio::ssl::context& tls, const Url& u,
                                                       std::chrono::milliseconds limit,
                                                       std::chrono::milliseconds writeDeadline);

}  // namespace tovi
