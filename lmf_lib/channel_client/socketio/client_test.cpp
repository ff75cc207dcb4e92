/*
 * Runs the socket.io client end to end against a FakeCloud server on the loopback address. A test
 * starts the server, usually dials with handlers registered in the callback given to Dial, steers
 * the server with JSON commands and then waits for the events it reports. Those waits fix the
 * order of steps between the two sides, so a command goes out only once the connection is known to
 * exist. Ends collects the "disconnection" calls, and the tests compare its record with the reason
 * they provoked.
 */
#include "lmf_lib/channel_client/socketio/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/fake_cloud/fake_cloud.h"

namespace lmf_lib::channel_client::socketio {
namespace {

using namespace std::chrono_literals;
using tests::fake_cloud::FakeCloud;
using tests::fake_cloud::Options;

std::string Url(const FakeCloud& fc, const std::string& host = "127.0.0.1", bool secure = false) {
  return std::string(secure ? "wss://" : "ws://") + host + ":" + std::to_string(fc.port()) + "/socket.io/?deviceModel=m1&";
}

// Records the "disconnection" calls of one client.
struct Ends {
  // Guards calls, which the client's handler fills while the test thread waits or counts.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> calls;

  // The handler keeps a pointer to this object, so an Ends has to outlive its client. The tests
  // declare it before the client, and locals are destroyed in reverse order.
  void Register(Client& c) {
    c.On(OnDisconnection, [this](Channel&, Json reasons) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(reasons));
      cv.notify_all();
    });
  }
  // The first call, waiting at most `timeout`.
  std::optional<Json> Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    // The predicate looks at calls first, so an end reported before the wait began is found at
    // once. Nothing within the timeout gives nullopt.
    if (!cv.wait_for(lock, timeout, [this] { return !calls.empty(); })) return std::nullopt;
    return calls.front();
  }
  // Gives the number so far without waiting. Tests that want exactly one call reset the client
  // first, so that a second call made during teardown is counted too.
  size_t Count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// The session id arrives in the open packet, which can come after Dial has returned. This polls up
// to 500 times 10 ms, about 5 s, and returns an empty string if no id came, so callers have to
// check the result.
std::string WaitId(Client& c) {
  for (int i = 0; i < 500 && c.Id().empty(); ++i) std::this_thread::sleep_for(10ms);
  return c.Id();
}

TEST(SocketIoClient, SocketIoServerRoundTrips) {
  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc);
  // Atomic because the handler increments it while the test thread polls it.
  std::atomic<int> noResultCalls = 0;
  auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{}, [&](Client& c) {
    // The returned value becomes the acknowledgement: a pushed {"k":"v"} goes back as
    // {"got":{"k":"v"}}.
    c.On("DATA", [](Channel&, Json arg) { return Json{{"got", arg}}; });
    c.On("NORESULT", [&](Channel&, Json) { ++noResultCalls; });
  });
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto conn = fc->WaitEvent("connection");
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["query"]["transport"], "websocket");
  EXPECT_EQ((*conn)["query"]["deviceModel"], "m1");
  EXPECT_EQ(WaitId(**client), (*conn)["sid"].get<std::string>());

  // The device asks, the service answers.
  auto reply = (*client)->Ack("DATA", Json{{"n", 1}}, 5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  auto data = fc->WaitEvent("data");
  ASSERT_TRUE(data);
  // The extra parentheses keep the macro from splitting the braced value at its comma.
  EXPECT_EQ((*data)["envelope"], (Json{{"n", 1}}));
  EXPECT_TRUE((*data)["ack"].get<bool>());
  // The reply is the JSON text of the argument, not a parsed value, hence the substring search.
  EXPECT_NE(reply->find(R"("acknowledgement_message":{"status":0,"text":"Ack"})"), std::string::npos) << *reply;

  // The service asks (its first request is number 0), the device answers.
  fc->Command({{"cmd", "push"}, {"envelope", {{"k", "v"}}}, {"ack", true}, {"tag", "a"}});
  auto ack = fc->WaitEvent("ack");
  ASSERT_TRUE(ack);
  EXPECT_TRUE((*ack)["err"].is_null()) << ack->dump();
  EXPECT_EQ((*ack)["reply"], (Json{{"got", {{"k", "v"}}}}));

  // A request whose handler gives nothing is dropped without a call.
  fc->Command({{"cmd", "push"}, {"event", "NORESULT"}, {"envelope", 1}, {"ack", true}, {"timeoutMs", 300}, {"tag", "b"}});
  ack = fc->WaitEvent("ack");
  ASSERT_TRUE(ack);
  // No acknowledgement was sent, so the service's own wait of 300 ms ends in an error.
  EXPECT_FALSE((*ack)["err"].is_null());
  // Read only after the service gave up, which left a wrongly started handler time to show itself.
  EXPECT_EQ(noResultCalls, 0);
  // The same event without a request is handled.
  fc->Command({{"cmd", "push"}, {"event", "NORESULT"}, {"envelope", 1}, {"tag", "c"}});
  // Without a request no "ack" event will tell that the handler ran, so the counter is polled for
  // up to 5 s.
  for (int i = 0; i < 500 && noResultCalls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(noResultCalls, 1);
  EXPECT_TRUE((*client)->IsAlive());
}

TEST(SocketIoClient, AckTimeoutLeavesNoWaiter) {
  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc);
  auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{});
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(fc->WaitEvent("connection"));
  // The plan covers the next two requests: the first gets no acknowledgement and the second gets
  // it after 600 ms. Waiting for "acks" makes sure the plan is in force before the first request
  // leaves.
  fc->Command({{"cmd", "acks"}, {"plan", Json::array({{{"omit", true}}, {{"delayMs", 600}}})}});
  ASSERT_TRUE(fc->WaitEvent("acks"));
  auto r = (*client)->Ack("DATA", 1, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorSendTimeout()));
  // A request that timed out has to remove its own waiter, or the table would grow with each lost
  // reply.
  EXPECT_EQ((*client)->channel()->WaitersForTest(), 0u);
  // A reply that comes after the time-out finds no waiter and is dropped.
  r = (*client)->Ack("DATA", 2, 300ms);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ((*client)->channel()->WaitersForTest(), 0u);
  // The third request is beyond the plan's two entries and is answered normally. The second reply
  // is due about 300 ms after its own time-out and must not be taken for this one.
  r = (*client)->Ack("DATA", 3, 5s);
  EXPECT_TRUE(r.has_value());
}

// A service that sends faster than its packets are handled has the link
// ended, whether by their number or by their size, and the device keeps
// none of them.
TEST(SocketIoClient, IncomingFloodEndsTheLink) {
  // The first case goes 100 packets over queueBufferSize with payloads of 8 bytes; the second
  // sends 80 payloads of 1,048,576 bytes, 80 MiB in all.
  const struct {
    const char* name;
    int count;
    std::size_t bytes;
  } cases[] = {
      {"many small packets", static_cast<int>(queueBufferSize) + 100, 8},
      {"large packets", 80, std::size_t{1} << 20},
  };
  for (const auto& c : cases) {
    auto fc = FakeCloud::Start();
    ASSERT_TRUE(fc);
    Ends ends;
    // The handlers capture these locals by reference, so like Ends they are declared before the
    // client and destroyed after it.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> handled = 0;
    auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{}, [&](Client& cl) {
      ends.Register(cl);
      // The handler holds every later packet until the test lets it go.
      cl.On("FLOOD", [&](Channel&, Json) {
        std::unique_lock lock(mu);
        // Once released is true it stays so, and a later packet that still reached the handler
        // would pass and be counted.
        cv.wait(lock, [&] { return released; });
        ++handled;
      });
    });
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    ASSERT_TRUE(fc->WaitEvent("connection"));
    ASSERT_FALSE(WaitId(**client).empty());
    fc->Command({{"cmd", "push"}, {"event", "FLOOD"}, {"envelope", std::string(c.bytes, 'x')}, {"count", c.count}});
    // The link ends while the handler still holds (its end is reported once
    // the packet being handled is done).
    for (int i = 0; i < 3000 && (*client)->IsAlive(); ++i) std::this_thread::sleep_for(10ms);
    // The loop above allows 3000 times 10 ms, about 30 s, because the second case has to move many
    // megabytes first.
    EXPECT_FALSE((*client)->IsAlive()) << c.name;
    {
      // The flag changes under the handler's mutex, so the change cannot fall between the
      // handler's check and its sleep and be missed.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    auto r = ends.Wait();
    ASSERT_TRUE(r) << c.name;
    // Too many packets and too many bytes are reported with the same reason.
    EXPECT_EQ(*r, Json::array({"Socket overflood"})) << c.name;
    (*client)->Close();
    // Resets the smart pointer inside the expected, which destroys the client before the counter
    // is read.
    client->reset();
    EXPECT_LE(handled.load(), 1) << c.name << ": packets queued before the end are dropped";
  }
}

TEST(SocketIoClient, CloseReleasesEveryAcknowledgementWait) {
  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc);
  auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{});
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(fc->WaitEvent("connection"));
  // The only planned acknowledgement is left out, so nothing but the close can end the 20 s wait
  // early.
  fc->Command({{"cmd", "acks"}, {"plan", Json::array({{{"omit", true}}})}});
  ASSERT_TRUE(fc->WaitEvent("acks"));
  std::expected<std::string, platform::Error> r;
  // Ack blocks, so it needs its own thread. That thread writes r, and the test reads r only after
  // the join.
  std::thread waiting([&] { r = (*client)->Ack("DATA", 1, 20s); });
  // The waiter must be registered before the close; otherwise this would only try the case further
  // down, a request made on a closed link.
  for (int i = 0; i < 500 && (*client)->channel()->WaitersForTest() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fc->WaitEvent("data"));
  (*client)->Close();
  waiting.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorConnectionClosed())) << r.error().Message();
  EXPECT_EQ((*client)->channel()->WaitersForTest(), 0u);
  // After the close nothing waits at all.
  r = (*client)->Ack("DATA", 2, 20s);
  // Had the request waited out its 20 s, the error would be ErrorSendTimeout instead.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorConnectionClosed())) << r.error().Message();
}

TEST(SocketIoClient, OwnCloseWritesTheAcknowledgementBeingMade) {
  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc);
  // Tells the test that the handler is running, so that the close falls in the middle of making
  // the acknowledgement.
  std::atomic<bool> entered = false;
  auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{}, [&](Client& c) {
    c.On("DATA", [&](Channel& ch, Json arg) {
      entered = true;
      // Answers only once the device has begun to close the link.
      for (int i = 0; i < 500 && ch.IsAlive(); ++i) std::this_thread::sleep_for(10ms);
      return Json{{"got", arg}};
    });
  });
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(fc->WaitEvent("connection"));
  // A push that names no event reaches the "DATA" handler.
  fc->Command({{"cmd", "push"}, {"envelope", "bye"}, {"ack", true}, {"tag", "last"}});
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  (*client)->Close();
  // The service sees the reply although Close was called before the handler returned, so the close
  // has to let that acknowledgement out first.
  auto ack = fc->WaitEvent("ack");
  ASSERT_TRUE(ack);
  EXPECT_TRUE((*ack)["err"].is_null()) << ack->dump();
  EXPECT_EQ((*ack)["reply"], (Json{{"got", "bye"}}));
}

TEST(SocketIoClient, EncodingFailureIsReturned) {
  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc);
  auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{});
  ASSERT_TRUE(client.has_value());
  // JSON has no NaN, so the argument cannot be encoded, and the call reports that rather than a
  // time-out.
  auto r = (*client)->Ack("DATA", std::nan(""), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("NaN"), std::string::npos) << r.error().Message();
  // Emit returns an error object that converts to true when it holds an error, so true means
  // failure here.
  EXPECT_TRUE((*client)->Emit("DATA", std::nan("")));
  // An empty std::function is refused at registration, before any packet could try to call it.
  EXPECT_FALSE((*client)->On("X", std::function<void(Channel&)>()).ok());
}

TEST(SocketIoClient, ServiceEndsTheLink) {
  struct Case {
    const char* name;
    Json command;
    Json reasons;  // null: any single reason
  };
  // An argument sent with the "disconnection" event reaches the handler as it is, so "bye" stays a
  // plain string, and null becomes an empty array. Ends found by the client itself come as an
  // array holding one reason.
  const Case cases[] = {
      {"disconnection event", {{"cmd", "disconnection"}, {"arg", "bye"}}, "bye"},
      {"disconnection without argument", {{"cmd", "disconnection"}, {"arg", nullptr}}, Json::array()},
      {"socket.io disconnect packet", {{"cmd", "raw"}, {"data", "1"}}, Json::array({"Wrong packet"})},
      {"dropped connection", {{"cmd", "drop"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto fc = FakeCloud::Start();
    ASSERT_TRUE(fc);
    Ends ends;
    auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{}, [&](Client& cl) { ends.Register(cl); });
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(fc->WaitEvent("connection"));
    // The open packet must have been handled before the link ends, or the later check that the id
    // stays readable would have nothing to read.
    ASSERT_FALSE(WaitId(**client).empty());
    fc->Command(c.command);
    auto r = ends.Wait();
    ASSERT_TRUE(r) << c.name;
    if (!c.reasons.is_null()) {
      EXPECT_EQ(*r, c.reasons) << c.name;
    } else {
      // The text for a dropped connection is left open; only the single reason is required.
      EXPECT_EQ(r->size(), 1u) << c.name << r->dump();
    }
    EXPECT_FALSE((*client)->IsAlive()) << c.name;
    EXPECT_FALSE((*client)->Id().empty()) << "the session id stays readable";
    (*client)->Close();
    client->reset();
    // The client's own Close after the service ended the link must not raise a second call.
    EXPECT_EQ(ends.Count(), 1u) << c.name;
  }
}

TEST(SocketIoClient, RawFrames) {
  struct Case {
    const char* name;
    Json command;
    // Null means that the text of the reason is not compared.
    const char* reason;
  };
  // The binary and empty messages are turned away by the transport's GetMessage, before any
  // decoding. "0{" does decode, as an open packet with the argument "{", and fails only when that
  // is read as JSON.
  const Case cases[] = {
      {"binary message", {{"cmd", "binary"}}, "Binary messages are not supported"},
      {"empty text", {{"cmd", "send"}, {"text", ""}}, "Wrong packet type error"},
      {"open packet that is not JSON", {{"cmd", "send"}, {"text", "0{"}}, "Wrong header"},
      {"engine upgrade packet", {{"cmd", "send"}, {"text", "5"}}, "Wrong packet"},
      {"close frame", {{"cmd", "close"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto fc = FakeCloud::Start({Options::Kind::kRawWs});
    ASSERT_TRUE(fc);
    Ends ends;
    auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{}, [&](Client& cl) { ends.Register(cl); });
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    ASSERT_TRUE(fc->WaitEvent("connection"));
    fc->Command(c.command);
    auto r = ends.Wait();
    ASSERT_TRUE(r) << c.name;
    // Asserted, not just expected, because the next check indexes the first element.
    ASSERT_EQ(r->size(), 1u) << c.name;
    if (c.reason) EXPECT_EQ((*r)[0], c.reason) << c.name;
  }
}

TEST(SocketIoClient, WireNumbersPingsAndPongs) {
  auto fc = FakeCloud::Start({Options::Kind::kRawWs});
  ASSERT_TRUE(fc);
  // Two connections to one server show that the request number belongs to the connection and not
  // to the process.
  for (int round = 0; round < 2; ++round) {
    auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{});
    ASSERT_TRUE(client.has_value());
    auto conn = fc->WaitEvent("connection");
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)["url"], "/socket.io/?deviceModel=m1&");
    // In raw mode the test itself has to send the open packet, without which the client has no id.
    fc->Command({{"cmd", "send"}, {"text", R"(0{"sid":"abc","upgrades":[],"pingInterval":25000,"pingTimeout":5000})"}});
    EXPECT_EQ(WaitId(**client), "abc");
    // Ack blocks until the test has sent the "431" reply below, so it runs on a thread of its own.
    std::thread asker([&] { (void)(*client)->Ack("DATA", Json{{"a", 1}}, 2s); });
    auto m = fc->WaitEvent("message");
    ASSERT_TRUE(m);
    // The text is "42", the number 1 and the event array, run together without separators.
    EXPECT_EQ((*m)["text"], R"(421["DATA",{"a":1}])") << "each connection counts from 1";
    fc->Command({{"cmd", "send"}, {"text", R"(431[{"ok":true}])"}});
    asker.join();
    // A "2" is a ping inside a text message and is answered with the text "3".
    fc->Command({{"cmd", "send"}, {"text", "2"}});
    m = fc->WaitEvent("message");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["text"], "3");
    // A pong from the service needs no answer and must not end the link.
    fc->Command({{"cmd", "send"}, {"text", "3"}});
    // This ping is a WebSocket control frame, apart from the "2" and "3" texts, and is answered
    // with a pong frame.
    fc->Command({{"cmd", "wsping"}});
    EXPECT_TRUE(fc->WaitEvent("pong"));
    EXPECT_TRUE((*client)->IsAlive());
    // Destroying the client without calling Close must end the connection as well.
    client->reset();
    EXPECT_TRUE(fc->WaitEvent("close"));
  }
}

TEST(SocketIoClient, PingsAndReadDeadline) {
  auto fc = FakeCloud::Start({Options::Kind::kRawWs});
  ASSERT_TRUE(fc);
  transport::WebsocketTransport t;
  // Several pings go out before the 700 ms without incoming data are over. Sending does not move
  // the read deadline, so a silent service still ends the link.
  t.PingInterval = 100ms;
  t.ReceiveTimeout = 700ms;
  Ends ends;
  auto client = Client::Dial(Url(*fc), t, [&](Client& c) { ends.Register(c); });
  ASSERT_TRUE(client.has_value());
  auto m = fc->WaitEvent("message");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["text"], "2");
  auto r = ends.Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array({"read: i/o timeout"}));
}

TEST(SocketIoClient, DialFailures) {
  auto hang = FakeCloud::Start({Options::Kind::kHang});
  ASSERT_TRUE(hang);
  transport::WebsocketTransport t;
  // One time-out covers the whole dial, from name lookup to the WebSocket handshake.
  t.HandshakeTimeout = 300ms;
  auto r = Client::Dial(Url(*hang), t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial: handshake timed out");
  // With wss the dial already hangs in the TLS handshake, and the same timer has to end it there.
  r = Client::Dial(Url(*hang, "127.0.0.1", true), t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial: handshake timed out");

  // An abort from another thread ends a dial that waits, long before its
  // time-out; a dial whose abort came first fails at once.
  auto waiting = FakeCloud::Start({Options::Kind::kHang});
  ASSERT_TRUE(waiting);
  // Far longer than the test may take, so only the abort can end this dial in time.
  t.HandshakeTimeout = std::chrono::minutes(10);
  t.Abort = std::make_shared<transport::DialAbort>();
  // Tells the aborting thread that Dial has returned, so it need not sit out its 30 s wait.
  platform::Chan<std::monostate> dialled(1);
  std::thread aborter([&] {
    (void)waiting->WaitEvent("connection");
    // Called once the server has reported the connection, so the dial is under way when the abort
    // comes.
    t.Abort->Abort();
    // Should the abort not reach the dial, the server's end does.
    if (!dialled.RecvFor(30s).ok()) waiting.reset();
  });
  r = Client::Dial(Url(*waiting), t);
  dialled.TrySend({});
  aborter.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial: aborted");
  EXPECT_TRUE(t.Abort->Aborted());
  // The abort is permanent: the same object also fails a dial to another server, before anything
  // is sent.
  r = Client::Dial(Url(*hang), t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial: aborted");

  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc);
  // The server runs, but the path is not the socket.io one, so the handshake fails.
  r = Client::Dial("ws://127.0.0.1:" + std::to_string(fc->port()) + "/other/", transport::WebsocketTransport{});
  EXPECT_FALSE(r.has_value());
  // A scheme other than ws or wss is refused while the URL is parsed, before any connection.
  r = Client::Dial("http://127.0.0.1:1/", transport::WebsocketTransport{});
  EXPECT_FALSE(r.has_value());
}

// Makes two independent sets of certificates once for the suite: "good" is issued for localhost
// and "other" for other.test, each with its own CA file. The test chooses which CA is trusted
// through SSL_CERT_FILE.
class SocketIoTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("fake_cloud_tls_" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_ + "/good");
    std::filesystem::create_directories(*dir_ + "/other");
    // The outcome is kept in a flag, and the test asserts it before using the files.
    ok_ = tests::fake_cloud::MakeTestCertificates(*dir_ + "/good", "localhost") &&
          tests::fake_cloud::MakeTestCertificates(*dir_ + "/other", "other.test");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string* dir_;
  static bool ok_;
};
std::string* SocketIoTls::dir_ = nullptr;
bool SocketIoTls::ok_ = false;

TEST_F(SocketIoTls, VerifiesChainAndHostName) {
  ASSERT_TRUE(ok_);
  auto good = FakeCloud::Start({Options::Kind::kSocketIo, *dir_ + "/good/server.pem", *dir_ + "/good/server.key"});
  auto other = FakeCloud::Start({Options::Kind::kSocketIo, *dir_ + "/other/server.pem", *dir_ + "/other/server.key"});
  ASSERT_TRUE(good && other);

  // Trusted CA, matching name: connects and works.
  setenv("SSL_CERT_FILE", (*dir_ + "/good/ca.pem").c_str(), 1);
  // Each secure dial builds a new TLS context that loads the default CA locations, so a change of
  // SSL_CERT_FILE takes effect at the next dial.
  auto c = Client::Dial(Url(*good, "localhost", true), transport::WebsocketTransport{});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_TRUE(good->WaitEvent("connection"));
  EXPECT_TRUE((*c)->Ack("DATA", 1, 5s).has_value());

  // An address the certificate does not name.
  auto r = Client::Dial(Url(*good, "127.0.0.1", true), transport::WebsocketTransport{});
  ASSERT_FALSE(r.has_value());
  // The CA is the one that was accepted just above, so the failure comes from the address check
  // alone.
  EXPECT_NE(r.error().Message().find("certificate verify failed"), std::string::npos) << r.error().Message();

  // A certificate for another name, from a CA that is not trusted.
  r = Client::Dial(Url(*other, "localhost", true), transport::WebsocketTransport{});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("certificate verify failed"), std::string::npos) << r.error().Message();

  // Trusted CA, wrong host name.
  setenv("SSL_CERT_FILE", (*dir_ + "/other/ca.pem").c_str(), 1);
  r = Client::Dial(Url(*other, "localhost", true), transport::WebsocketTransport{});
  // The chain verifies now, and only the mismatch between localhost and other.test is left to
  // fail.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("certificate verify failed"), std::string::npos) << r.error().Message();
  // The variable holds for the whole process, so it is removed for the tests that follow.
  unsetenv("SSL_CERT_FILE");
}

// The reader (undecodable packet) and Close race to end the channel: the
// "disconnection" handler runs exactly once.
TEST(SocketIoClient, ConcurrentCloseRaisesOnce) {
  auto fc = FakeCloud::Start({Options::Kind::kRawWs});
  ASSERT_TRUE(fc);
  for (int i = 0; i < 20; ++i) {
    Ends ends;
    auto client = Client::Dial(Url(*fc), transport::WebsocketTransport{}, [&](Client& c) { ends.Register(c); });
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(fc->WaitEvent("connection"));
    // "4" must be followed by 0, 2 or 3, so Decode refuses "41" and the reader ends the channel.
    fc->Command({{"cmd", "send"}, {"text", "41"}});
    // The delays run from 0 to 1800 microseconds in steps of 200, each used twice in the 20
    // rounds.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 10)));  // varies who wins, not a sync
    std::thread closer([&] { (*client)->Close(); });
    closer.join();
    ASSERT_TRUE(ends.Wait());
    client->reset();
    EXPECT_EQ(ends.Count(), 1u);
    // Takes this round's close event before the next round dials the same server.
    ASSERT_TRUE(fc->WaitEvent("close"));
  }
}

}  // namespace
}  // namespace lmf_lib::channel_client::socketio
