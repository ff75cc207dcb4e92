#include "gripton_remote_control/app_context/ini/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace gripton_remote_control::app_context::ini {

namespace {

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}

std::function<platform::Error(const std::filesystem::path&)>& Hook() {
  static std::function<platform::Error(const std::filesystem::path&)> hook;
  return hook;
}

platform::Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return platform::Error::New(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Keep() { path_.clear(); }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

void SetBeforeReplaceHookForTesting(std::function<platform::Error(const std::filesystem::path&)> hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

platform::Error WriteFileAtomic(const std::filesystem::path& path, std::string_view content) {
  // Replace a link's target, not the link.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return platform::Error::New("resolve " + path.string() + ": " + ec.message());
    target = resolved;
  }
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return SysError("stat", target, errno);
  }

  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file in", dir, errno);
  TempFile tmp(fd, tmpl);

  if (::fchmod(tmp.fd(), mode) != 0) return SysError("chmod", tmp.path(), errno);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(tmp.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", tmp.path(), errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) return SysError("sync", tmp.path(), errno);
  if (tmp.Close() != 0) return SysError("close", tmp.path(), errno);

  {
    std::lock_guard lock(HookMutex());
    if (Hook()) {
      if (auto err = Hook()(tmp.path())) return err;
    }
  }

  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return SysError("rename to", target, errno);
  tmp.Keep();

  // Make the rename itself durable; the new content is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace gripton_remote_control::app_context::ini
