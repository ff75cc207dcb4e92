// sim_i2c_host: owns a simulated I2C testbed (sim_i2c.h) for processes that are not C++ tests:
// the plugin binary, Python programs loading libqxsdk, shell tools. Run with --help for usage.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/sim_i2c/sim_i2c.h"

// POSIX leaves this declaration to the program. RunCommand copies the list to build the child's
// environment.
extern char** environ;

// Read by ThreadSanitizer while it starts up: it must not call instrumented code.
extern "C" __attribute__((no_sanitize_thread)) const char* __tsan_default_suppressions() {
  return tests::sim::kTsanSuppressions;
}

namespace {

using tests::sim::Bus;
using tests::sim::Testbed;

// Printed to stdout for --help and to stderr after a usage error. It is also the description of
// the line protocol, so it has to change together with HandleCommand, WaitForWrite and Hello.
constexpr char kUsage[] = R"(usage: sim_i2c_host [options] [-- command [args...]]

Creates simulated I2C adapters (/dev/i2c-N with register models of PCA9685, INA219, PCF8574T)
that a process started with LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR=<testbed> sees
as real hardware, and keeps serving them until it ends.

Options (chips, names and register settings apply to the last --bus; without any --bus, to a
CH341 adapter on bus 1):
  --bus ADAPTER[:N]        add an adapter: ch341, cp2112 or other; N defaults to 1, then the next number
  --name TEXT              sysfs name of the last adapter (default: the driver's usual name)
  --chips LIST             chips on the last adapter: pca9685@0x40,ina219@0x41,pcf8574@0x27
  --set ADDR:REG=VALUE     set a chip register before anything runs (PCA9685: 8-bit register;
                           INA219: 16-bit register; PCF8574: 0 = output latch, 1 = input levels)
  --state-out FILE         when done, write the state (buses, chips, frame log) as JSON to FILE
                           ("-": standard output)
  --no-frames              leave the frame log out of the state
  -h, --help               this text

With a command: runs it with the testbed's environment added (LD_PRELOAD, UMOCKDEV_DIR), passes
SIGINT, SIGTERM and SIGHUP on to it, writes the state when it ends and exits with its status
(128 + signal number for a command killed by a signal).

Without a command: prints one JSON line
  {"env":{"LD_PRELOAD":"...","UMOCKDEV_DIR":"..."},"buses":[{"number":1,"device":"/dev/i2c-1",...}]}
then reads commands from standard input, one per line, and answers each with one JSON line:
  state                    the state ({"umockdev_dir":...,"buses":[...],"frames":[...]})
  frames                   the frame log only ({"frames":[...]})
  clear                    empty the frame log
  set [BUS:]ADDR:REG=VALUE set a register (BUS defaults to the first adapter)
  fail [BUS:]ADDR=ERRNO    make every transfer to the chip fail with ERRNO (0: stop failing)
  unplug BUS | plug BUS    take the adapter away / bring it back
  wait ADDR MS [HEX]       block (at most MS milliseconds) until the log holds a successful write
                           to ADDR (whose bytes begin with HEX, e.g. 0a0000), then answer {"ok":true,"t_ns":...,"index":...,"already":...}:
                           t_ns is CLOCK_MONOTONIC when the wait saw it (comparable with another
                           process's monotonic clock), index its place in the log, already true
                           when it was there before the wait began (t_ns is then late)
  quit                     end (so do end of input, SIGINT, SIGTERM and SIGHUP); stop the
                           programs using the devices first, or they may block
Other answers are {"ok":true} or {"ok":false,"error":"..."}.
)";

struct Poke {
  std::string text;  // [BUS:]ADDR:REG=VALUE, resolved once the buses exist
  // Number of the adapter that was current when --set was read; used when text names no bus.
  int default_bus;
};

// One adapter as collected from the command line. Nothing is created until all arguments are
// parsed, so later options can still change its name or add chips.
struct BusPlan {
  tests::sim::BusOptions options;
  std::vector<tests::sim::ChipSpec> chips;
};

// Base 0 lets strtoul pick the notation: "0x10" is 16, "16" is 16 and "010" is octal, so 8. The
// whole text must be used up, which rejects "12ms".
std::expected<unsigned long, std::string> Number(const std::string& text) {
  if (text.empty()) return std::unexpected("missing number");
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return std::unexpected("not a number: \"" + text + "\"");
  return v;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece. The
// result therefore always has at least one element, which FindChip needs for parts.back().
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    // When no separator is left, at is npos; the count is then larger than the rest of the text
    // and substr cuts it to the end.
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Resolves "[BUS:]ADDR" to a chip of the testbed.
std::expected<tests::sim::Chip*, std::string> FindChip(Testbed& tb, const std::string& where, int default_bus) {
  // "0x40" looks on default_bus, "2:0x40" on bus 2. The address is the last part in both forms.
  const auto parts = Split(where, ':');
  if (parts.size() > 2) return std::unexpected("expected [BUS:]ADDR, got \"" + where + "\"");
  int bus_number = default_bus;
  if (parts.size() == 2) {
    auto n = Number(parts[0]);
    if (!n) return std::unexpected(n.error());
    bus_number = static_cast<int>(*n);
  }
  auto address = Number(parts.back());
  if (!address) return std::unexpected(address.error());
  Bus* bus = tb.FindBus(bus_number);
  if (bus == nullptr) return std::unexpected("no bus " + std::to_string(bus_number));
  // Has to come before the cast to uint8_t, or 0x140 would find the chip at 0x40.
  if (*address > 0x7F) return std::unexpected("address above 0x7f");
  tests::sim::Chip* chip = bus->ChipAt(static_cast<uint8_t>(*address));
  if (chip == nullptr) return std::unexpected("no chip at " + parts.back() + " on bus " + std::to_string(bus_number));
  return chip;
}

// "[BUS:]ADDR:REG=VALUE"
std::expected<void, std::string> ApplySet(Testbed& tb, const std::string& text, int default_bus) {
  const size_t eq = text.find('=');
  // Searches backwards from the '=', so the colon before the register is found whether or not a
  // bus is given: "1:0x40:6=5" splits into "1:0x40", "6" and "5". Without '=' the search covers
  // the whole text, and the check below rejects it.
  const size_t last_colon = text.rfind(':', eq);
  if (eq == std::string::npos || last_colon == std::string::npos) {
    return std::unexpected("expected [BUS:]ADDR:REG=VALUE, got \"" + text + "\"");
  }
  auto chip = FindChip(tb, text.substr(0, last_colon), default_bus);
  if (!chip) return std::unexpected(chip.error());
  auto reg = Number(text.substr(last_colon + 1, eq - last_colon - 1));
  if (!reg) return std::unexpected(reg.error());
  auto value = Number(text.substr(eq + 1));
  if (!value) return std::unexpected(value.error());
  (*chip)->SetRegister(static_cast<unsigned>(*reg), static_cast<unsigned>(*value));
  return {};
}

// "[BUS:]ADDR=ERRNO"
std::expected<void, std::string> ApplyFail(Testbed& tb, const std::string& text, int default_bus) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return std::unexpected("expected [BUS:]ADDR=ERRNO, got \"" + text + "\"");
  auto chip = FindChip(tb, text.substr(0, eq), default_bus);
  if (!chip) return std::unexpected(chip.error());
  // The errno has to be a number, as names are not understood: "0x40=6" makes transfers fail with
  // ENXIO on Linux, "0x40=0" ends that.
  auto error = Number(text.substr(eq + 1));
  if (!error) return std::unexpected(error.error());
  (*chip)->SetFailure(static_cast<int>(*error));
  return {};
}

// Flushes after every line because stdout is fully buffered on a pipe, and a client waiting for
// its answer would otherwise hang.
void WriteLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Ok() { return R"({"ok":true})"; }
// dump() escapes the quotes that the error texts contain, so the answer stays valid JSON on one
// line.
std::string Err(const std::string& what) { return nlohmann::json{{"ok", false}, {"error", what}}.dump(); }

// "ADDR MS [HEX]": for benchmarks that time a write at the bus from another process.
std::string WaitForWrite(const Testbed& tb, const std::string& text) {
  // Pieces are split at single spaces, so a doubled space yields an empty piece and an error. The
  // wait runs inside the Serve loop: the next command is not read until it has matched or timed
  // out.
  const auto parts = Split(text, ' ');
  if (parts.size() != 2 && parts.size() != 3) return Err("expected ADDR MS [HEX], got \"" + text + "\"");
  auto address = Number(parts[0]);
  if (!address) return Err(address.error());
  auto ms = Number(parts[1]);
  if (!ms) return Err(ms.error());
  std::vector<uint8_t> prefix;
  if (parts.size() == 3) {
    const std::string& hex = parts[2];
    if (hex.size() % 2 != 0) return Err("odd number of hex digits: \"" + hex + "\"");
    for (size_t i = 0; i < hex.size(); i += 2) {
      // Two digits at a time: "0a00" becomes 0x0a and 0x00. A pair such as "zz" fails because
      // strtoul stops after the 0 of the prefix.
      auto byte = Number("0x" + hex.substr(i, 2));
      if (!byte || *byte > 0xFF) return Err("not hex: \"" + hex + "\"");
      prefix.push_back(static_cast<uint8_t>(*byte));
    }
  }
  // Returns the earliest match in the log. Failed transfers are passed over, an empty prefix
  // accepts any write to the address, and the bus is not compared, so equal addresses on two
  // adapters both match.
  auto find = [&](const std::vector<tests::sim::Frame>& frames) -> std::optional<size_t> {
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      if (f.address == *address && f.direction == tests::sim::Direction::kWrite && f.error == 0 &&
          f.bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), f.bytes.begin())) {
        return i;
      }
    }
    return std::nullopt;
  };
  // Taken from a snapshot before the wait starts, to tell the client whether t_ns marks the write
  // itself or only a late discovery.
  const bool already = find(tb.Frames()).has_value();
  std::optional<size_t> index;
  const bool seen = tb.WaitForFrames(
      [&](const std::vector<tests::sim::Frame>& frames) {
        // Stored outside the lambda so that the position found by the last check is still there
        // for the answer.
        index = find(frames);
        return index.has_value();
      },
      std::chrono::milliseconds(*ms));
  // Read directly after the wait, before any formatting, to keep extra delay out of the timestamp.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
  if (!seen) return Err("no write to " + parts[0] + " within " + parts[1] + " ms");
  return nlohmann::ordered_json{{"ok", true}, {"t_ns", now}, {"index", *index}, {"already", already}}.dump();
}

// Builds the first line a client receives, with the environment it must give to the programs it
// starts.
std::string Hello(const Testbed& tb) {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& entry : tb.ChildEnvironment()) {
    // Cuts at the first '=' only, so a value may contain further ones.
    const size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  auto buses = nlohmann::ordered_json::array();
  for (Bus* bus : tb.Buses()) {
    buses.push_back({{"number", bus->Number()},
                     {"device", bus->DevicePath()},
                     {"adapter", tests::sim::AdapterKindName(bus->Adapter())},
                     {"name", bus->Name()}});
  }
  return nlohmann::ordered_json{{"env", env}, {"buses", buses}}.dump();
}

// Turns one input line into one answer line. The verb ends at the first space and the rest goes to
// the command's parser unchanged. quit is only set here; Serve writes the answer first and then
// leaves its loop.
std::string HandleCommand(Testbed& tb, const std::string& line, bool& quit) {
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  const auto buses = tb.Buses();
  // Default bus for set and fail. unplug and plug have none, so leaving out their number is an
  // error.
  const int first_bus = buses.empty() ? 1 : buses.front()->Number();
  if (verb == "state") return tb.StateJson();
  if (verb == "frames") {
    // Takes the log out of the full state, so a frame looks the same in both answers.
    auto state = nlohmann::ordered_json::parse(tb.StateJson());
    return nlohmann::ordered_json{{"frames", state["frames"]}}.dump();
  }
  if (verb == "clear") {
    tb.ClearFrames();
    return Ok();
  }
  if (verb == "set" || verb == "fail") {
    auto done = verb == "set" ? ApplySet(tb, rest, first_bus) : ApplyFail(tb, rest, first_bus);
    return done ? Ok() : Err(done.error());
  }
  if (verb == "unplug" || verb == "plug") {
    auto n = Number(rest);
    if (!n) return Err(n.error());
    Bus* bus = tb.FindBus(static_cast<int>(*n));
    if (bus == nullptr) return Err("no bus " + rest);
    if (verb == "unplug") {
      bus->Unplug();
    } else {
      bus->Plug();
    }
    return Ok();
  }
  if (verb == "wait") return WaitForWrite(tb, rest);
  if (verb == "quit") {
    quit = true;
    return Ok();
  }
  return Err("unknown command \"" + verb + "\"");
}

// Serves the line protocol until quit, end of input or a termination signal.
void Serve(Testbed& tb, int signal_fd) {
  // Sent before any input is read, since a client needs the environment before it can start
  // anything.
  WriteLine(Hello(tb));
  // Input not yet ended by a newline. A read may stop in mid-line or bring several lines: after
  // "clear\nst", clear is run and "st" waits for more.
  std::string pending;
  bool quit = false;
  while (!quit) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      // Reading takes the signal off the descriptor. SIGCHLD shares the descriptor but is no
      // reason to stop; the termination signals are.
      if (::read(signal_fd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) return;
    }
    // A closed pipe may report POLLHUP without POLLIN. It must lead to the read too, which then
    // returns 0 and ends the loop; otherwise poll would return at once forever.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      // At end of input an unfinished last line is dropped.
      if (got <= 0) return;
      pending.append(buf, static_cast<size_t>(got));
      // Testing quit first leaves lines that follow a quit in the same buffer unexecuted.
      for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Accepts clients that end lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        WriteLine(HandleCommand(tb, line, quit));
      }
    }
  }
}

// Runs the command under the testbed; returns its exit status.
int RunCommand(Testbed& tb, const std::vector<std::string>& command, int signal_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& extra : tb.ChildEnvironment()) {
    // The key includes its '=', so replacing LD_PRELOAD leaves a variable that merely starts with
    // that name alone. Inherited entries are removed first so that the child sees the testbed's
    // value and no duplicate.
    const std::string key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
    env.push_back(extra);
  }
  // These arrays point into the strings of command and env, so neither may change until the spawn
  // is done. Both end with the null pointer that posix_spawnp expects.
  std::vector<char*> c_argv, c_env;
  for (const auto& a : command) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // main has blocked the handled signals, and a blocked mask survives exec. Without an empty mask
  // the child would never react to the signals passed on to it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec too, so SIGPIPE goes back to its default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set are applied only when their flags are given.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, c_argv[0], nullptr, &attr, c_argv.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) {
    std::fprintf(stderr, "sim_i2c_host: cannot start %s: %s\n", command[0].c_str(), std::strerror(rc));
    return 127;
  }
  for (;;) {
    int status = 0;
    // Checked before each sleep instead of trusting the signal that arrived. A child that ends
    // between this check and the poll is not missed: SIGCHLD is blocked and stays pending on the
    // descriptor.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A command killed by SIGTERM (15) gives 143.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return 127;
    pollfd fd{signal_fd, POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return 127;
    signalfd_siginfo info{};
    // Termination signals go to the child and the loop carries on, so the host ends only after the
    // child has, and the state can still be written.
    if (::read(signal_fd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) {
      ::kill(pid, static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace

// Parses all arguments first, then sets up signals, creates the testbed and fills it with buses,
// chips and register settings, in that order, because each step needs the one before. After the
// command or the line protocol ends it writes the state. Bad arguments exit with 2, setup failures
// with 1.
int main(int argc, char** argv) {
  std::vector<BusPlan> plans;
  std::vector<Poke> pokes;
  std::vector<std::string> command;
  std::string state_out;
  bool with_frames = true;

  // The adapter that --name, --chips and --set refer to. Using one of them before any --bus
  // creates a default adapter, and a later --bus then adds a second one.
  auto current_plan = [&]() -> BusPlan& {
    if (plans.empty()) plans.push_back(BusPlan{});
    return plans.back();
  };
  // Advances i past the value so the main loop does not take it for an option. Exiting here leaves
  // nothing behind, as the testbed does not exist yet.
  auto need_value = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "sim_i2c_host: %s needs a value\n%s", argv[i], kUsage);
      std::exit(2);
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) command.emplace_back(argv[i]);
      break;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--bus") {
      int next = 1;
      // One above the highest number so far: after buses 1 and 5 the default is 6.
      for (const auto& p : plans) next = std::max(next, p.options.number + 1);
      auto options = tests::sim::ParseBusSpec(need_value(i), next);
      if (!options) {
        std::fprintf(stderr, "sim_i2c_host: %s\n", options.error().c_str());
        return 2;
      }
      plans.push_back(BusPlan{*options, {}});
    } else if (arg == "--name") {
      current_plan().options.name = need_value(i);
    } else if (arg == "--chips") {
      auto chips = tests::sim::ParseChipList(need_value(i));
      if (!chips) {
        std::fprintf(stderr, "sim_i2c_host: %s\n", chips.error().c_str());
        return 2;
      }
      auto& plan = current_plan();
      // Appends, so several --chips for one adapter add up.
      plan.chips.insert(plan.chips.end(), chips->begin(), chips->end());
    } else if (arg == "--set") {
      const char* value = need_value(i);
      // Kept as text because the chip does not exist yet. The bus number is fixed now, so a later
      // --bus does not redirect the setting.
      pokes.push_back(Poke{value, current_plan().options.number});
    } else if (arg == "--state-out") {
      state_out = need_value(i);
    } else if (arg == "--no-frames") {
      with_frames = false;
    } else {
      std::fprintf(stderr, "sim_i2c_host: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (plans.empty()) plans.push_back(BusPlan{});

  // A reader that goes away must not kill the harness before it has removed the testbed.
  ::signal(SIGPIPE, SIG_IGN);
  // Termination signals and child ends arrive through a descriptor; blocking them first keeps
  // them off umockdev's worker thread too.
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signal_fd = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("sim_i2c_host: signalfd");
    return 1;
  }

  auto created = Testbed::Create();
  if (!created) {
    std::fprintf(stderr, "sim_i2c_host: %s\n", created.error().c_str());
    return 1;
  }
  // created keeps ownership until main returns; the first * opens the expected, the second the
  // pointer in it.
  Testbed& tb = **created;
  for (const auto& plan : plans) {
    // Buses are added one at a time, so this finds a number repeated among the earlier plans.
    if (tb.FindBus(plan.options.number) != nullptr) {
      std::fprintf(stderr, "sim_i2c_host: bus %d given twice\n", plan.options.number);
      return 2;
    }
    Bus& bus = tb.AddBus(plan.options);
    for (const auto& chip : plan.chips) {
      // Catches repeats within one --chips list as well as across several.
      if (bus.ChipAt(chip.address) != nullptr) {
        std::fprintf(stderr, "sim_i2c_host: bus %d: address 0x%02x given twice\n", bus.Number(), chip.address);
        return 2;
      }
      bus.AddChip(chip.type, chip.address);
    }
  }
  // Runs once all buses exist, so a setting may name any of them. Settings apply in command-line
  // order, and the last one for a register wins.
  for (const auto& poke : pokes) {
    if (auto done = ApplySet(tb, poke.text, poke.default_bus); !done) {
      std::fprintf(stderr, "sim_i2c_host: --set %s: %s\n", poke.text.c_str(), done.error().c_str());
      return 2;
    }
  }

  int status = 0;
  if (command.empty()) {
    Serve(tb, signal_fd);
  } else {
    status = RunCommand(tb, command, signal_fd);
  }

  if (!state_out.empty()) {
    // Taken after the command or the protocol has ended, so it includes what they did to the
    // chips.
    const std::string state = tb.StateJson(with_frames);
    if (state_out == "-") {
      WriteLine(state);
    } else {
      std::ofstream out(state_out, std::ios::trunc);
      out << state << '\n';
      if (!out) {
        std::fprintf(stderr, "sim_i2c_host: cannot write %s\n", state_out.c_str());
        // A failing status from the command is kept; only success is turned into 1.
        if (status == 0) status = 1;
      }
    }
  }
  ::close(signal_fd);
  return status;
}
