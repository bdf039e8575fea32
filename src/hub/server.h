// The hub's network side: listeners (plain or TLS), HTTP routing, the WebSocket upgrades with
// their checks, and one Link per WebSocket feeding the Core. One I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config.h"
#include "core.h"
#include "gate.h"
#include "state.h"

namespace boost::asio {
class io_context;
}

namespace hub {

class Server {
 public:
  struct Deps {
    boost::asio::io_context& io;
    const Time& time;
    Core& core;
    AgentGate& gate;
    Logger log;
  };
  Server(Deps deps, const Config& cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads TLS, binds every listener and starts accepting. "" or the error.
  std::string start();
  // Loads the certificate and key again; new connections use them. "" or the error.
  std::string reloadTls();
  // The port a listener got (listeners configured with port 0 get a free one).
  unsigned short port(size_t listener) const;
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Strict headers of every HTTP answer (content security policy allowing only the own origin).
std::string contentSecurityPolicy(const std::string& hubAddress);

}  // namespace hub
