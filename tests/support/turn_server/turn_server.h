// Runs Debian's coturn on a free loopback UDP port with one long-term user,
// for tests that need relay-only ICE.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"

namespace tests::turn_server {

class TurnServer {
 public:
  // Starts turnserver and waits (bounded) until it answers a STUN request;
  // nullptr when it does not start.
  static std::unique_ptr<TurnServer> Start(const std::string& user, const std::string& password);
  ~TurnServer();

  int port() const { return port_; }
  // "turn:127.0.0.1:<port>?transport=udp"
  std::string URL() const;

 private:
  TurnServer() = default;
  std::unique_ptr<platform::Process> proc_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace tests::turn_server
