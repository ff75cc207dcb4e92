#include "gripton_remote_control/app_context/ini/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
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

// One rewrite at a time in this process: they share the fixed temporary name.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

platform::Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return platform::Error::New(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

platform::Error WriteAll(int fd, std::string_view content, const std::filesystem::path& path) {
  const char* p = content.data();
  size_t left = content.size();
  off_t at = 0;
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// The temporary file beside the target: one fixed name per file, so a rewrite
// cut short by a crash leaves at most this one file behind, and the next
// rewrite reuses it. Its descriptor holds an exclusive lock while the file is
// written and renamed, which keeps another process's rewrite off it.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // errno is set when it fails.
  bool Open(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // O_NONBLOCK: a FIFO planted under the name must not block the open.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
      if (fd < 0) {
        if (errno != ELOOP) return false;
        // A link under the name is not ours to write through.
        if (::unlink(path.c_str()) != 0) return false;
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        errno = e == EWOULDBLOCK ? EBUSY : e;
        return false;
      }
      // The name must still lead to this file (a rewrite may have renamed it
      // away meanwhile), and it must be a plain file of its own: truncating it
      // must not touch any other file.
      struct stat by_fd {}, by_name {};
      if (::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
          by_fd.st_ino == by_name.st_ino && S_ISREG(by_fd.st_mode) && by_fd.st_nlink == 1) {
        if (::ftruncate(fd, 0) != 0) {
          int e = errno;
          ::close(fd);
          errno = e;
          return false;
        }
        fd_ = fd;
        path_ = path;
        return true;
      }
      ::close(fd);
      if (::lstat(path.c_str(), &by_name) == 0 && (!S_ISREG(by_name.st_mode) || by_name.st_nlink != 1)) {
        if (::unlink(path.c_str()) != 0) return false;
      }
    }
    errno = EBUSY;
    return false;
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // After the rename the name is the target's: nothing to remove.
  void Renamed() { path_.clear(); }
  // Removes the file now (before a fallback writes in place).
  void Discard() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes over the file itself: used when no temporary file can be made or the
// old owner cannot be kept. The file keeps its inode, owner and mode; a crash
// in the middle can leave it partly written, which the folder's permissions
// leave no way to avoid.
platform::Error WriteInPlace(const std::filesystem::path& target, std::string_view content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SysError("open", target, errno);
  struct stat st {};
  platform::Error err;
  if (::fstat(fd, &st) != 0) {
    err = SysError("stat", target, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = platform::Error::New("write " + target.string() + ": not a regular file");
  } else if (auto e = WriteAll(fd, content, target)) {
    err = std::move(e);
  } else if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    err = SysError("truncate", target, errno);
  } else if (::fsync(fd) != 0) {
    err = SysError("sync", target, errno);
  }
  if (::close(fd) != 0 && !err) err = SysError("close", target, errno);
  return err;
}

// Earlier versions named their temporary files ".conf.ini.tmp-XXXXXX" (six
// random characters); a crash left them behind. They are removed after a
// successful rewrite.
void RemoveOldTemporaryFiles(const std::filesystem::path& dir, const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && it->is_regular_file(ec)) {
      ::unlink(it->path().c_str());
    }
  }
}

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
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    exists = true;
  } else if (errno != ENOENT) {
    return SysError("stat", target, errno);
  }

  std::lock_guard write_lock(WriteMutex());
  TempFile tmp;
  if (!tmp.Open(dir / ("." + target.filename().string() + ".tmp"))) {
    const int open_errno = errno;
    auto err = SysError("create temporary file in", dir, open_errno);
    // A folder this process may not write to: the file itself may still be
    // writable. Any other failure (another process's rewrite under way, a
    // full disk) is reported, as writing in place would risk the file.
    if (!exists || (open_errno != EACCES && open_errno != EPERM)) return err;
    if (auto in_place = WriteInPlace(target, content)) {
      return platform::Error::New(err.Message() + "; " + in_place.Message());
    }
    return {};
  }

  // The replacement keeps the old file's owner and group; where this process
  // may not give them away, it writes in place instead, which keeps them.
  if (exists && ::fchown(tmp.fd(), st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) return SysError("chown", tmp.path(), errno);
    tmp.Discard();
    return WriteInPlace(target, content);
  }
  // After the owner: changing it clears the set-user and set-group bits.
  if (::fchmod(tmp.fd(), mode) != 0) return SysError("chmod", tmp.path(), errno);
  if (auto err = WriteAll(tmp.fd(), content, tmp.path())) return err;
  if (::fsync(tmp.fd()) != 0) return SysError("sync", tmp.path(), errno);

  {
    std::lock_guard lock(HookMutex());
    if (Hook()) {
      if (auto err = Hook()(tmp.path())) return err;
    }
  }

  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return SysError("rename to", target, errno);
  tmp.Renamed();

  // Make the rename itself durable; the new content is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  RemoveOldTemporaryFiles(dir, target);
  return {};
}

}  // namespace gripton_remote_control::app_context::ini
