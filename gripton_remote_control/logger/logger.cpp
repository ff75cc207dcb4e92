/*
 * Builds log lines as JSON objects and writes them to destinations shared by the whole process.
 * WithLevel takes a reference to the installed Logger and opens a line if the level is enabled;
 * the field methods append to its buffer, and Msg or Send completes it, asks the repeat limiter
 * and writes it to each sink. An event that ends without Msg or Send writes nothing. InitLogger
 * opens a time-stamped file, writes a plain-text header and then swaps the new Logger in under a
 * mutex; until then lines go to standard error. When its context ends, a background thread closes
 * the file.
 */
#include "gripton_remote_control/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lmf_lib/helpers/executable_path.h"
#include "lmf_lib/helpers/os_error.h"
#include "lmf_lib/log/errors.h"
#include "platform/chan.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::logger {

namespace json = lmf_lib::helpers::json;

namespace {

// Writes all of `data` to `fd`: one write unless the kernel takes less.
// Failures are dropped: a lost log line is not reported anywhere.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal came before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Logger::Write takes no lock, so an implementation has to cope with calls from several threads at
// once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A descriptor the logger does not own (standard output or error).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override { WriteAll(fd_, line); }

 private:
  const int fd_;
};

// The log file. Closing waits for writes in progress, so the descriptor is
// never reused under a writer; writes after closing are dropped.
class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { Close(); }

  void Write(std::string_view line) override {
    // Writers share the lock and do not hold each other up; only Close takes it exclusively.
    std::shared_lock lock(mu_);
    if (fd_ >= 0) WriteAll(fd_, line);
  }

  // One write of `data`; 0 or the errno of the failure.
  int WriteChecked(std::string_view data) {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return EBADF;
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return errno;
    // A short write sets no errno, so it is reported as EIO. Unlike WriteAll, this does not go on
    // with the rest.
    return static_cast<size_t>(n) == data.size() ? 0 : EIO;
  }

  void Close() {
    std::unique_lock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close do nothing, which matters because the destructor calls it again after a
    // closer task has done so.
    fd_ = -1;
  }

 private:
  std::shared_mutex mu_;
  int fd_;
};

// Closes log files when their contexts end. Each waiting task also wakes
// when the process tears this down, so every task is joined.
class FileClosers {
 public:
  ~FileClosers() {
    // Has to come before the joins: a task whose context never ends would otherwise keep join
    // waiting forever. A task woken this way leaves its file open.
    stop_.Close();
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t.thread.join();
  }

  void Start(const platform::Context& ctx, std::shared_ptr<FileSink> file) {
    std::lock_guard lock(mu_);
    // Finished tasks are collected on each start, so the list does not grow with every ended
    // context. The join is short because setting `done` is a task's last act, and it is required,
    // since destroying a joinable thread ends the process.
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    // Shared between the task and its entry, because entries move inside the vector while the
    // thread runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([ctx, file = std::move(file), stop = stop_, done] {
      auto r = platform::Select(platform::RecvCase(ctx.Done()), platform::RecvCase(stop));
      if (r.fired(0)) file->Close();
      done->store(true);
    });
    tasks_.push_back(Task{std::move(thread), std::move(done)});
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  platform::Chan<std::monostate> stop_;
  std::vector<Task> tasks_;
};

FileClosers& Closers() {
  static FileClosers closers;
  return closers;
}

struct LocalTime {
  std::tm tm{};
};

LocalTime Now() {
  LocalTime t;
  std::time_t now = std::time(nullptr);
  // localtime_r fills our own struct; localtime would return a buffer that other logging threads
  // could overwrite.
  localtime_r(&now, &t.tm);
  return t;
}

// 05-14-2024_09-05-30
std::string FileStamp(const LocalTime& t) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d_%02d-%02d-%02d", t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_year + 1900,
                t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
  return buf;
}

// 2024-05-14T09:05:30+03:00, "Z" for UTC.
std::string RFC3339(const LocalTime& t) {
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm.tm_year + 1900, t.tm.tm_mon + 1,
                        t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
  // The offset comes in seconds and is turned into minutes: 10800 becomes 180 and prints as
  // +03:00. The sign is taken before labs, so -12600 becomes 210 with '-' and prints as -03:30.
  long off = t.tm.tm_gmtoff / 60;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 60, off % 60);
  }
  return buf;
}

// Lexical clean of a slash-separated path: no repeated slashes, "." or
// resolvable "..", no trailing slash.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. With none left it is dropped in a rooted path and kept
      // in a relative one: "/a/../../b" becomes "/b", and "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The file's path: the directory and the prefix joined (empty parts skipped)
// and cleaned, then "_<stamp>.log".
std::string LogFileName(const std::string& dir, std::string_view prefix, const LocalTime& start) {
  std::string joined = dir;
  // With directory "/srv/log/" and prefix "rc" the name starts "/srv/log/rc_". With an empty
  // prefix, cleaning removes the last slash and the name starts "/srv/log_", next to the directory
  // instead of in it.
  if (!prefix.empty()) {
    if (!joined.empty()) joined += '/';
    joined += prefix;
  }
  return platform::GoSprintf("%s_%s.log", CleanPath(joined), FileStamp(start));
}

const char* GoArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

// Nothing changes after construction, so threads can share one instance without a lock; new
// settings mean installing a new Logger.
class Logger {
 public:
  Logger(std::vector<std::shared_ptr<Sink>> writers, int level, bool with_caller)
      : writers_(std::move(writers)), level_(level), with_caller_(with_caller) {}

  bool Enabled(Level level) const { return static_cast<int>(level) >= level_; }
  bool with_caller() const { return with_caller_; }
  void Write(std::string_view line) const {
    for (const auto& w : writers_) w->Write(line);
  }

 private:
  const std::vector<std::shared_ptr<Sink>> writers_;
  const int level_;
  const bool with_caller_;
};

namespace {

// Guards the pointer that Installed() returns, so Installed() may only be called with this held.
std::mutex g_mu;

std::shared_ptr<const Logger>& Installed() {
  // Before InitLogger: standard error, every level, no caller.
  static std::shared_ptr<const Logger> logger = std::make_shared<const Logger>(
      std::vector<std::shared_ptr<Sink>>{std::make_shared<FdSink>(STDERR_FILENO)},
      std::numeric_limits<int>::min(), false);
  return logger;
}

std::shared_ptr<const Logger> Current() {
  std::lock_guard lock(g_mu);
  return Installed();
}

void Install(std::shared_ptr<const Logger> logger) {
  std::shared_ptr<const Logger> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(Installed(), std::move(logger));
  }
  // `old` may hold the last reference to a file; let it go outside the lock.
}

}  // namespace

std::string LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
  }
  return std::to_string(static_cast<int>(level));
}

Event::Event(std::shared_ptr<const Logger> logger, Level level, std::source_location where)
    : where_(where), level_(level) {
  // A disabled event keeps logger_ null, and the field methods and Finish return at once on that.
  if (!logger || !logger->Enabled(level)) return;
  logger_ = std::move(logger);
  buf_.reserve(256);
  buf_ = "{\"level\":";
  json::AppendString(buf_, LevelName(level));
}

Event::~Event() = default;

Event WithLevel(Level level, std::source_location where) { return Event(Current(), level, where); }

void Event::Key(std::string_view key) {
  // The comma needs no condition, because the level is already in the buffer.
  buf_ += ',';
  json::AppendString(buf_, key);
  buf_ += ':';
}

namespace {

// A text value longer than this is cut (at a character boundary) and says
// how long it was: whatever a client or a program makes the log write stays
// bounded per line.
constexpr std::size_t kMaxValueBytes = 8192;

void AppendCapped(std::string& buf, std::string_view value) {
  if (value.size() <= kMaxValueBytes) {
    json::AppendString(buf, value);
    return;
  }
  // value[cut] is the first byte left out. While it is a UTF-8 continuation byte, the cut moves
  // back to the start of that character: with a two-byte letter at 8191 and 8192 it ends at 8191,
  // and the letter is dropped whole.
  std::size_t cut = kMaxValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  json::AppendString(buf, std::string(value.substr(0, cut)) + "… [обрезано, всего " + std::to_string(value.size()) +
                              " байт]");
}

// Repeats of one statement with one message: at most kBurst lines a window;
// the rest are counted and the count goes with the next line written
// ("repeated").
class RepeatLimiter {
 public:
  static constexpr int kBurst = 20;
  static constexpr auto kWindow = std::chrono::seconds(10);
  static constexpr std::size_t kMaxKeys = 4096;

  // False when the line is to be left out; otherwise `repeated` is the
  // number left out before it.
  bool Admit(Level level, const std::source_location& where, std::string_view message, uint64_t& repeated) {
    if (level < Level::Warn) return true;
    // Fields are not part of the key, so lines that differ only in them count as repeats, and so
    // do messages that differ only after their first 256 bytes.
    std::string key = std::to_string(static_cast<int>(level)) + " " + where.file_name() + ":" +
                      std::to_string(where.line()) + "\n";
    key.append(message.substr(0, 256));
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxKeys) Prune(now);
      if (entries_.size() >= kMaxKeys) return true;  // no room to count: written
      it = entries_.emplace(std::move(key), Entry{now, 0, 0}).first;
    }
    Entry& e = it->second;
    // A new window resets the count but not `dropped`. Of 25 equal lines in one window 20 are
    // written, and the first line of a later window reports the other 5.
    if (now - e.start >= kWindow) {
      e.start = now;
      e.count = 0;
    }
    if (++e.count > kBurst) {
      ++e.dropped;
      return false;
    }
    repeated = std::exchange(e.dropped, 0);
    return true;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point start;
    int count;
    uint64_t dropped;
  };
  void Prune(std::chrono::steady_clock::time_point now) {
    for (auto i = entries_.begin(); i != entries_.end();) {
      // An entry with unreported lines is kept even when its window is over, since removing it
      // would lose the number.
      if (now - i->second.start >= kWindow && i->second.dropped == 0) {
        i = entries_.erase(i);
      } else {
        ++i;
      }
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

RepeatLimiter& Repeats() {
  static RepeatLimiter* limiter = new RepeatLimiter;  // used until the process ends
  return *limiter;
}

}  // namespace

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!logger_) return *this;
  Key(key);
  AppendCapped(buf_, value);
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (!logger_) return *this;
  Key(key);
  char tmp[24];
  // to_chars writes no terminator, so the returned end pointer gives the length. The longest
  // int64_t takes 20 characters and fits.
  buf_.append(tmp, std::to_chars(tmp, tmp + sizeof tmp, value).ptr);
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t value) {
  if (!logger_) return *this;
  Key(key);
  char tmp[24];
  buf_.append(tmp, std::to_chars(tmp, tmp + sizeof tmp, value).ptr);
  return *this;
}

namespace {

void AppendFloat(std::string& buf, double v, int bits) {
  if (auto text = platform::FormatFloatJSON(v, bits)) {
    buf += *text;
  } else {
    // JSON has no such numbers; written as their text.
    json::AppendString(buf, platform::GoFloatV(v, bits));
  }
}

}  // namespace

Event& Event::Float32(std::string_view key, float value) {
  if (!logger_) return *this;
  Key(key);
  // The value is widened to double on the way, where 0.1f is 0.10000000149, so the formatter has
  // to be told that it was 32 bits wide.
  AppendFloat(buf_, value, 32);
  return *this;
}

Event& Event::Float64(std::string_view key, double value) {
  if (!logger_) return *this;
  Key(key);
  AppendFloat(buf_, value, 64);
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!logger_) return *this;
  Key(key);
  buf_ += value ? "true" : "false";
  return *this;
}

Event& Event::Err(const platform::Error& err) { return AnErr("error", err); }

Event& Event::AnErr(std::string_view key, const platform::Error& err) {
  if (!logger_ || !err) return *this;
  return Str(key, err.Message());
}

Event& Event::Any(std::string_view key, const json::Json& value) {
  if (!logger_) return *this;
  Key(key);
  if (auto err = json::AppendJSON(buf_, value)) json::AppendString(buf_, "marshaling error: " + err.Message());
  return *this;
}

void Event::Msg(std::string_view message) { Finish(message); }

void Event::Send() { Finish({}); }

void Event::Finish(std::string_view message) {
  if (!logger_) return;
  // Moving the logger out marks the event as finished, so a second Msg or a later field call does
  // nothing, even when the limiter leaves the line out.
  std::shared_ptr<const Logger> logger = std::move(logger_);
  uint64_t repeated = 0;
  if (!Repeats().Admit(level_, where_, message, repeated)) return;
  if (repeated > 0) {
    buf_ += ",\"repeated\":";
    buf_ += std::to_string(repeated);
  }
  buf_ += ",\"time\":";
  json::AppendString(buf_, RFC3339(Now()));
  if (logger->with_caller()) {
    buf_ += ",\"caller\":";
    json::AppendString(buf_, std::string(where_.file_name()) + ":" + std::to_string(where_.line()));
  }
  if (!message.empty()) {
    buf_ += ",\"message\":";
    AppendCapped(buf_, message);
  }
  // The newline goes into the same buffer, so that the whole line is handed over in one write.
  buf_ += "}\n";
  logger->Write(buf_);
}

platform::Error InitLogger(platform::Context ctx, int8_t basicLevel, std::string_view pathLog,
                           std::string_view prefixLog, bool isDevelopment) {
  using lmf_lib::log::Errorf;

  auto [exe_dir, dir_err] = lmf_lib::helpers::ExecutablePath("");
  if (dir_err) return Errorf("не получить путь до исполняемой директории: %v", dir_err);

  const std::string name = LogFileName(exe_dir + std::string(pathLog), prefixLog, Now());
  // O_APPEND puts each write at the current end, so lines from several threads do not overwrite
  // each other. O_CLOEXEC keeps the descriptor from programs started later. There is no O_TRUNC,
  // so a second start within the same second adds to the same file.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Errorf("не удалось создать файл для логирования - %v", lmf_lib::helpers::PathError("open", name, errno));
  }
  auto file = std::make_shared<FileSink>(fd);

  // A context that never ends keeps the file open for the life of the process.
  if (!ctx.Done().IsNil()) Closers().Start(ctx, file);

  // Zero-filled, with the last byte kept out of the call, so the name is terminated even if it was
  // cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    return Errorf("не удалось получить hostname для логирования - %v",
                  lmf_lib::helpers::SyscallError("gethostname", errno));
  }

  std::string header = platform::GoSprintf("Время создания файла логирования: %s\n", FileStamp(Now()));
  header += platform::GoSprintf("ПО было запущено на машине: %s\n", std::string(host));
  header += platform::GoSprintf("Исполняющий файл: собран на версии %s %s ядро  %s/%s\n", "gcc", __VERSION__,
                                "linux", GoArch());
  // This is the one write whose failure is reported. If the context has already ended, the closer
  // may have shut the file by now, and the result is EBADF.
  if (int err = file->WriteChecked(header)) {
    return Errorf("не удалось записать шапку логирования в файл: %v",
                  lmf_lib::helpers::PathError("write", name, err));
  }

  std::vector<std::shared_ptr<Sink>> writers;
  if (isDevelopment) writers.push_back(std::make_shared<FdSink>(STDOUT_FILENO));
  writers.push_back(std::move(file));
  // Installed last, so the header precedes every log line, and after an error return above the
  // previous logger stays in use.
  Install(std::make_shared<const Logger>(std::move(writers), basicLevel, true));
  return {};
}

}  // namespace gripton_remote_control::logger
