/*
 * Finds the directory that holds a given file by trying to open it, first beside the running
 * executable and then in the working directory. The executable's place is read from
 * /proc/self/exe, so this relies on Linux. The digits 1, 2 and 3 in the error texts tell which
 * step failed: reading the link, reading the working directory, or opening the file there.
 */
#include "lmf_lib/helpers/executable_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lmf_lib/helpers/os_error.h"
#include "lmf_lib/log/errors.h"

namespace lmf_lib::helpers {

namespace {

std::pair<std::string, platform::Error> ExecutableFile() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {"", PathError("readlink", "/proc/self/exe", errno)};
    // readlink cuts a long path without reporting it and adds no terminator. A completely filled
    // buffer may thus be a cut path, so 4096 bytes read into 4096 leads to another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A replaced binary still runs; its link carries this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return {buf, {}};
}

// "/opt/app" gives "/opt", "/app" gives "/" and a bare "app" gives ".".
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Join(const std::string& dir, std::string_view name) {
  // With no name the directory itself is opened, which a read-only open permits; that makes an
  // empty name succeed.
  if (name.empty()) return dir;
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Opens `path` for reading and closes it again; the failure, if any.
platform::Error TryOpen(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  close(fd);
  return {};
}

}  // namespace

std::pair<std::string, platform::Error> ExecutablePath(std::string_view name) {
  auto [exe, exe_err] = ExecutableFile();
  if (exe_err) return {"", log::Errorf("Ошибка получения пути к %s: 1 %v", name, exe_err)};
  std::string dir = Dir(exe);
  // This failure is dropped; if the second attempt fails too, only the later error is reported.
  if (!TryOpen(Join(dir, name))) return {dir, {}};

  std::string wd(PATH_MAX, '\0');
  if (getcwd(wd.data(), wd.size()) == nullptr) {
    return {"", log::Errorf("Ошибка получения пути к %s 2: %v", name, SyscallError("getwd", errno))};
  }
  // getcwd ends the path with a null byte; the rest of the buffer has to go before joining.
  wd.resize(wd.find('\0'));
  platform::Error last = TryOpen(Join(wd, name));
  if (!last) return {wd, {}};
  return {wd, log::Errorf("Ошибка получения пути к %s 3: %v", name, last)};
}

}  // namespace lmf_lib::helpers
