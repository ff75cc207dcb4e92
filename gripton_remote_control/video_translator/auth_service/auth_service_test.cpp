// The publisher-token client against a real HTTP token service (a Python
// server on a free loopback port, with TLS where that is the point).
#include "gripton_remote_control/video_translator/auth_service/auth_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "platform/chan.h"
#include "platform/process.h"

namespace gripton_remote_control::video_translator::auth_service {
namespace {

namespace vtt = video_translator_types;
namespace fs = std::filesystem;
using app_context::context_types::VideoConfig;
using namespace std::chrono_literals;

// The texts vtt::WrapError puts before the detail; the tests compare whole messages, so they are
// repeated here.
constexpr const char* kJWT = "ошибка генерации JWT токена: ";
constexpr const char* kEmpty =
    "ошибка заполнения входных данных, пустые поля в запросе токена на видеотрансляцию: ";

// Runs the Python server as a child process and learns its port from the first line it prints. The
// object must live as long as requests are sent to it.
class TokenService {
 public:
  explicit TokenService(std::vector<std::string> extra = {}) {
    platform::Chan<std::string> ready(1);
    platform::ProcessOptions opts;
    opts.argv = {"/usr/bin/python3", FAKE_TOKEN_SERVICE};
    opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
    // TrySend does not wait, so the output callback is not held up by later lines that no one
    // receives.
    opts.stdout_line = [ready](std::string_view line) { ready.TrySend(std::string(line)); };
    opts.stderr_mode = platform::OutputMode::kInherit;
    auto p = platform::Process::Start(std::move(opts));
    if (!p) {
      // A fatal gtest assertion returns from the function and cannot be used in a constructor, so
      // the failure is recorded and the port stays empty.
      ADD_FAILURE() << p.error().Message();
      return;
    }
    process_ = std::move(*p);
    auto line = ready.RecvFor(30s);
    if (!line.ok() || !line->starts_with("ready ")) {
      ADD_FAILURE() << "token service did not start";
      return;
    }
    // Skips the six characters of "ready ", so "ready 8123" gives "8123".
    port_ = line->substr(6);
  }
  std::string Url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + port_ + std::string(path);
  }

 private:
  std::unique_ptr<platform::Process> process_;
  std::string port_;
};

// The second member of VideoConfig is the AuthUrl that GetToken reads. The lambda keeps its own
// copy of the address, since it is called after this function has returned.
AuthService ServiceFor(std::string url, std::chrono::milliseconds timeout = AuthService::kRequestTimeout) {
  return AuthService([url] { return std::expected<VideoConfig, platform::Error>(VideoConfig{"", url, "", ""}); },
                     timeout);
}

// One server is shared by the whole suite, which spares a process start for each test.
class AuthServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new TokenService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static TokenService* service_;
};
TokenService* AuthServiceTest::service_ = nullptr;

TEST_F(AuthServiceTest, EmptyFieldsFailBeforeAnythingIsSent) {
  // The names come in the order room, channel, source, each with its blank. The first case has
  // camera 0 and must not list source_id.
  const struct {
    const char* room;
    const char* channel;
    int64_t source;
    std::string want;
  } cases[] = {
      {"", "chan", 0, "room_name "},
      {"", "chan", -1, "room_name source_id "},
      {"room-1", "", -7, "channel_id source_id "},
      {"", "", -1, "room_name channel_id source_id "},
  };
  // Counts calls of the configuration source. It must stay at 0, which shows that validation ends
  // the request before the address is even looked up.
  std::atomic<int> configReads = 0;
  AuthService auth([&] {
    ++configReads;
    return std::expected<VideoConfig, platform::Error>(VideoConfig{"", service_->Url("/echo"), "", ""});
  });
  for (const auto& c : cases) {
    auto [token, err] = auth.GetToken(c.room, c.channel, c.source);
    EXPECT_TRUE(token.empty());
    EXPECT_TRUE(err.Is(vtt::ErrTokenAuthPublisherEmptyFiled));
    EXPECT_EQ(err.Message(), kEmpty + c.want);
  }
  EXPECT_EQ(configReads, 0);
}

TEST_F(AuthServiceTest, PostsTheRequestAsJSONAndReturnsTheToken) {
  // Camera 0 is a valid number.
  auto [token, err] = ServiceFor(service_->Url("/echo")).GetToken("room-1234", "chan-<&>", 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(token, R"({"room_name":"room-1234","channel_id":"chan-\u003c\u0026\u003e","source_id":0})");
}

TEST_F(AuthServiceTest, RepliesOfTheService) {
  const std::string sendText = "получение токена вещателя: не удалось отправить запрос на auth_server: ";
  // Covers replies that did arrive. A token is accepted although the reply's own status is zero,
  // and a redirect keeps the posted body. A 201 counts as a refusal, and /huge passes the limit of
  // 1 << 20 = 1048576 bytes. A body cut short is a reading failure, because its headers had
  // already come.
  const struct {
    const char* path;
    std::string wantToken;
    std::string wantErrPrefix;  // empty: no error
  } cases[] = {
      {"/empty-token", "",
       std::string(kJWT) +
           "получение токена вещателя: не удалось unmarshall tokenResponse на запрос токена вещания: the reply carries "
           "no token"},
      {"/huge", "",
       std::string(kJWT) +
           "получение токена вещателя: не удалось считать ответ на запрос токена вещания: не удалось считать ответ "
           "на запрос токена вещания: Post \"" + service_->Url("/huge") + "\": reply larger than 1048576 bytes"},
      {"/status-zero", "still-a-token", ""},
      {"/redirect", R"({"room_name":"room-1","channel_id":"c","source_id":3})", ""},
      {"/created", "", std::string(kJWT) + "created is not issued"},
      {"/refuse", "", std::string(kJWT) + "доступ запрещён"},
      {"/nowhere", "", std::string(kJWT) + "no such path"},
      {"/refuse-text", "",
       std::string(kJWT) + "получение токена вещателя: не удалось unmarshall errorResponse на запрос токена вещания: json: "},
      {"/not-json", "",
       std::string(kJWT) + "получение токена вещателя: не удалось unmarshall tokenResponse на запрос токена вещания: json: "},
      {"/array", "",
       std::string(kJWT) +
           "получение токена вещателя: не удалось unmarshall tokenResponse на запрос токена вещания: json: cannot "
           "unmarshal array into tokenResponse"},
      {"/short-body", "",
       std::string(kJWT) +
           "получение токена вещателя: не удалось считать ответ на запрос токена вещания: не удалось считать ответ "
           "на запрос токена вещания: Post \"" + service_->Url("/short-body") + "\": "},
  };
  for (const auto& c : cases) {
    auto [token, err] = ServiceFor(service_->Url(c.path)).GetToken("room-1", "c", 3);
    // Compared in the failing cases too, where it must be empty.
    EXPECT_EQ(token, c.wantToken) << c.path;
    if (c.wantErrPrefix.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      EXPECT_TRUE(err.Is(vtt::ErrTokenAuthPublisherJWT)) << c.path;
      // rfind from position 0 is a starts-with test. Only the beginning is fixed, since some
      // messages end in text from curl or the JSON reader.
      EXPECT_EQ(err.Message().rfind(c.wantErrPrefix, 0), 0u) << c.path << ": " << err.Message();
    }
  }
}

TEST_F(AuthServiceTest, ATokenInABrokenReplyIsNeitherLoggedNorReturned) {
  // Capturing starts before the request, because the failure is logged while GetToken runs.
  testing::internal::CaptureStderr();
  auto [token, err] = ServiceFor(service_->Url("/truncated")).GetToken("room-1", "c", 3);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(token.empty());
  EXPECT_TRUE(err.Is(vtt::ErrTokenAuthPublisherJWT));
  // Proves that the log line really was captured; without it the next check would also pass on an
  // empty log.
  EXPECT_NE(log.find("не удалось unmarshall tokenResponse"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token-value"), std::string::npos) << log;
  EXPECT_EQ(err.Message().find("secret-token-value"), std::string::npos) << err.Message();
}

// Gives a loopback port with no listener: the zeroed address asks the kernel for any free port,
// getsockname tells which one it chose, and closing the socket leaves it unused, so a connection
// there is refused.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(AuthServiceTest, FailuresOnTheWay) {
  const std::string request = "получение токена вещателя: не удалось создать запрос на auth_server: ";
  const std::string send = "получение токена вещателя: не удалось отправить запрос на auth_server: ";
  const std::string read =
      "получение токена вещателя: не удалось считать ответ на запрос токена вещания: не удалось считать ответ на "
      "запрос токена вещания: ";
  // Built once, because another ClosedPort call may return a different port and the expected
  // message must name the same address.
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/echo";
  // Each case fails at a particular step. The first two do not parse as URLs. The closed port, the
  // ftp scheme and /hang fail before any final headers, so they are sending failures. /slow-body
  // has sent its headers when time runs out, so it is a reading failure. The password case expects
  // the mask, and its prefix stops before the port, which is not known here.
  const struct {
    std::string url;
    std::string wantPrefix;
  } cases[] = {
      {"", request + "parse \"\": "},
      {"not a url", request + "parse \"not a url\": "},
      {refused, send + "Post \"" + refused + "\": "},
      {"ftp://127.0.0.1/token", send + "Post \"ftp://127.0.0.1/token\": "},
      {"http://user:pw@127.0.0.1:" + std::to_string(ClosedPort()) + "/x", send + "Post \"http://user:xxxxx@"},
      {service_->Url("/hang"), send + "Post \"" + service_->Url("/hang") + "\": "},
      {service_->Url("/slow-body"), read + "Post \"" + service_->Url("/slow-body") + "\": "},
  };
  for (const auto& c : cases) {
    // Half a second replaces the usual 15, so the two paths that never finish in time end quickly.
    auto [token, err] = ServiceFor(c.url, 500ms).GetToken("room-1", "c", 1);
    EXPECT_TRUE(token.empty());
    EXPECT_TRUE(err.Is(vtt::ErrTokenAuthPublisherJWT)) << c.url;
    EXPECT_EQ(err.Message().rfind(kJWT + c.wantPrefix, 0), 0u) << c.url << ": " << err.Message();
  }

  // A source that fails stops the request before any URL is built, and its own text must end the
  // message unchanged.
  AuthService noConfig([] { return std::expected<VideoConfig, platform::Error>(std::unexpected(platform::Error::New("нет настроек"))); });
  auto [token, err] = noConfig.GetToken("room-1", "c", 1);
  EXPECT_EQ(err.Message(),
            std::string(kJWT) + "получение токена вещателя: не удалось получить ссылку на auth_server из конфига: нет настроек");
}

TEST_F(AuthServiceTest, ACancelledRequestEndsEarly) {
  // Far shorter than the service's 15 second limit, so it is the context that ends the request.
  // post looks at the context at least about every 100 ms while it waits.
  auto ctx = platform::WithTimeout(platform::Context::Background(), 300ms);
  auto [token, err] = ServiceFor(service_->Url("/hang")).GetToken(ctx, "room-1", "c", 1);
  EXPECT_TRUE(err.Is(vtt::ErrTokenAuthPublisherJWT));
  // This text comes from the context, not from curl's own timeout, which tells the two ways of
  // ending apart.
  EXPECT_NE(err.Message().find("context deadline exceeded"), std::string::npos) << err.Message();
}

TEST(AuthServiceTLS, AServerCertificateThatIsNotTrustedIsRefused) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("auth_tls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  auto r = platform::Process::Start({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                                              "-keyout", key, "-out", cert}});
  ASSERT_TRUE(r) << r.error().Message();
  // The server needs both files, so openssl must have finished before it starts.
  ASSERT_TRUE((*r)->Wait().Success());
  {
    // The inner block destroys the server before its certificate directory is removed.
    TokenService tls({"--tls-cert", cert, "--tls-key", key});
    auto [token, err] = ServiceFor(tls.Url("/echo", "https")).GetToken("room-1", "c", 1);
    EXPECT_TRUE(token.empty());
    EXPECT_TRUE(err.Is(vtt::ErrTokenAuthPublisherJWT));
    // The handshake fails before any reply header, so this is the sending step's message.
    EXPECT_NE(err.Message().find("не удалось отправить запрос на auth_server: Post \"https://"), std::string::npos)
        << err.Message();
    // Makes sure that the certificate was the reason, and not a refused connection, for instance.
    EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::auth_service
