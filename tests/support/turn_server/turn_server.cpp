/*
 * Launches a coturn process on a loopback port and hands it out only once it answers on that port.
 * Each try in Start picks a port, spawns the server and probes it with STUN requests; the process
 * moves into the object when a probe succeeds, so a set proc_ means a server that has answered.
 * The destructor stops the process and then deletes its temporary directory.
 */
#include "tests/support/turn_server/turn_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace tests::turn_server {

namespace {

// A UDP port the kernel just handed out (and released).
int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 in the bind lets the kernel choose; getsockname reads the choice back. If either call
  // fails the result is 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Whether a STUN binding request to the port is answered within `wait`.
bool Answers(int port, std::chrono::milliseconds wait) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // Message type 1 with a zero length, then the magic cookie 0x2112A442; the last 12 bytes are a
  // random transaction ID.
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::mt19937 rng(std::random_device{}());
  for (int i = 8; i < 20; ++i) req[i] = static_cast<unsigned char>(rng());
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  const bool ok = poll(&p, 1, int(wait.count())) == 1 && (p.revents & POLLIN);
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<TurnServer> TurnServer::Start(const std::string& user, const std::string& password) {
  std::unique_ptr<TurnServer> t(new TurnServer());
  char tmpl[] = "/tmp/turn_XXXXXX";
  if (!mkdtemp(tmpl)) return nullptr;
  t->dir_ = tmpl;
  // The port is free again before turnserver binds it, so another process can take it; each of the
  // up to three tries asks for a new one.
  for (int attempt = 0; attempt < 3 && !t->proc_; ++attempt) {
    t->port_ = FreeUdpPort();
    platform::ProcessOptions po;
    // Killed with this process, also when a test is killed by its time-out.
    po.argv = {"setpriv",
               "--pdeathsig",
               "KILL",
               "turnserver",
               "-n",
               "--no-cli",
               "--no-tls",
               "--no-dtls",
               "--listening-ip=127.0.0.1",
               "--relay-ip=127.0.0.1",
               "--listening-port=" + std::to_string(t->port_),
               "--lt-cred-mech",
               "--user=" + user + ":" + password,
               "--realm=test",
               "--allow-loopback-peers",
               "--log-file=stdout",
               "--simple-log",
               "--no-software-attribute",
               "--relay-threads=1",
               "--pidfile=" + t->dir_ + "/pid"};
    po.stdout_mode = platform::OutputMode::kDiscard;
    po.stderr_mode = platform::OutputMode::kDiscard;
    auto p = platform::Process::Start(std::move(po));
    if (!p) {
      std::fprintf(stderr, "turnserver: %s\n", p.error().Message().c_str());
      return nullptr;
    }
    // Bounded: up to 50 probes of 200 ms.
    for (int i = 0; i < 50; ++i) {
      // A silent port uses up the whole 200 ms, so one try lasts about 10 seconds at most.
      if (Answers(t->port_, std::chrono::milliseconds(200))) {
        // The move leaves *p null, which makes the clean-up below skip the running server.
        t->proc_ = std::move(*p);
        break;
      }
      // A zero wait only checks for an exit.
      if ((*p)->WaitFor(std::chrono::milliseconds(0))) break;  // exited (port taken): try another
    }
    if (!t->proc_ && *p) {
      (*p)->KillGroup(9);
      (*p)->Wait();
    }
  }
  if (!t->proc_) return nullptr;
  return t;
}

TurnServer::~TurnServer() {
  // Null when Start gave up, and then only the directory is left to remove.
  if (proc_) {
    proc_->Signal(SIGTERM);
    if (!proc_->WaitFor(std::chrono::seconds(5))) proc_->KillGroup(9);
    proc_->Wait();
  }
  // Comes after the process has ended, since its pid file lives there. The error code overload
  // keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TurnServer::URL() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

}  // namespace tests::turn_server
