#include "gripton_remote_control/controllers/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gripton_remote_control/controllers/http/mux.h"
#include "platform/testing/descriptors.h"

namespace gripton_remote_control::controllers::http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using platform::test_support::OpenDescriptors;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

TEST(CleanPath, AsTheRouterSeesIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},          {"/a/", "/a/"},
      {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"}, {"/..", "/"},
      {"/a/..", "/"},     {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},  {"/.../x", "/.../x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

// A server on a free loopback port whose one route upgrades and echoes.
class Echo : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) {
      auto ws = w.Upgrade();
      if (!ws) return;
      taken_ = *ws;
      echo_ = std::thread([ws = *ws] {
        while (auto m = ws->ReadMessage()) {
          if (ws->WriteMessage(m->Type, "echo:" + m->Data, 5s)) break;
        }
      });
    });
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    EXPECT_FALSE(server_->Shutdown(10s));
    serving_.join();
    if (taken_) taken_->Close();
    if (echo_.joinable()) echo_.join();
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::shared_ptr<WebSocketConn> taken_;
  std::thread echo_;  // the taken-over socket's reader, ended by its Close
};

TEST_F(Echo, UpgradedConnectionOutlivesTheStop) {
  net::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->Port()));
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  ws.write(net::buffer(std::string("hi")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");
  // The server's stop neither waits for nor closes a taken-over socket.
  EXPECT_FALSE(server_->Shutdown(10s));
  ws.write(net::buffer(std::string("again")));
  buf.clear();
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:again");
}

TEST_F(Echo, PlainRequestIsRefused) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->Port()));
  const std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  net::write(s, net::buffer(req));
  std::string reply;
  beast::error_code ec;
  char chunk[512];
  for (int i = 0; i < 100; ++i) {
    size_t n = s.read_some(net::buffer(chunk), ec);
    reply.append(chunk, n);
    if (ec) break;
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
}

// Those of `now` not in `before`.
std::vector<std::string> Added(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::vector<std::string> out;
  std::ranges::set_difference(now, before, std::back_inserter(out));
  return out;
}

// Waves of sockets taken over at once, more than the served sockets' first
// bookkeeping batches: every one of them carries messages, and once they are
// closed the process holds no descriptor more than before.
TEST(ManyWebSockets, ComeAndGoInWavesLeavingNoDescriptor) {
  std::mutex mu;
  std::vector<std::shared_ptr<WebSocketConn>> held;
  Server server([&](ResponseWriter& w, Request&) {
    if (auto ws = w.Upgrade()) {
      std::lock_guard lk(mu);
      held.push_back(*ws);
    }
  });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { server.Serve(); });

  const auto wave = [&](std::size_t n) {
    net::io_context ioc;
    std::vector<beast::websocket::stream<tcp::socket>> clients;
    clients.reserve(n);
    std::map<std::string, std::size_t> byAddr;  // a client by its own address
    for (std::size_t i = 0; i < n; ++i) {
      auto& ws = clients.emplace_back(ioc);
      ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.Port()));
      ws.handshake("127.0.0.1", "/ws");
      const auto ep = ws.next_layer().local_endpoint();
      byAddr[ep.address().to_string() + ":" + std::to_string(ep.port())] = i;
    }
    std::vector<std::shared_ptr<WebSocketConn>> served;
    for (int i = 0; i < 1000 && served.size() < n; ++i) {
      {
        std::lock_guard lk(mu);
        served = held;
      }
      if (served.size() < n) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(served.size(), n);
    for (const auto& s : served) {
      const auto it = byAddr.find(s->RemoteAddr());
      ASSERT_NE(it, byAddr.end()) << s->RemoteAddr();
      ASSERT_FALSE(s->WriteMessage(WebSocketConn::MessageType::Text, "to " + s->RemoteAddr(), 5s));
      beast::flat_buffer buf;
      clients[it->second].read(buf);
      EXPECT_EQ(beast::buffers_to_string(buf.data()), "to " + s->RemoteAddr());
    }
    for (auto& c : clients) {
      beast::error_code ec;
      c.next_layer().close(ec);
    }
    for (auto& s : served) s->Close();
    std::lock_guard lk(mu);
    held.clear();
  };

  wave(1);  // the shared I/O threads and their reactor start with the first socket
  // The served sockets close on their own threads: one may still be open
  // here, and is then gone after the waves, which is no fault.
  const auto before = OpenDescriptors();
  for (int round = 0; round < 2; ++round) {
    wave(300);
    for (int i = 0; i < 1000 && !Added(before, OpenDescriptors()).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(Added(before, OpenDescriptors()), testing::IsEmpty()) << "wave " << round;
  }
  EXPECT_FALSE(server.Shutdown(10s));
  serving.join();
}

}  // namespace
}  // namespace gripton_remote_control::controllers::http
