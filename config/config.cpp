#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/die.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "xlog/xlog.hpp"

namespace config {

namespace {

std::mutex published_mu;
std::shared_ptr<const Config> published;

constexpr std::int64_t kDefaultRecycleTimeout = 15;
// A configuration is a few kilobytes; a file past this is not one.
constexpr std::uint64_t kMaxConfigBytes = 16 * 1024 * 1024;

[[noreturn]] void Stop(const std::string& text) { base::Die("panic: " + text + "\n"); }

}  // namespace

std::shared_ptr<const Config> Data() {
  static const auto empty = std::make_shared<const Config>();
  std::lock_guard lock(published_mu);
  return published ? published : empty;
}

void Publish(std::shared_ptr<const Config> cfg) {
  std::lock_guard lock(published_mu);
  published = std::move(cfg);
}

std::string RootDir() {
  char* wd = ::getcwd(nullptr, 0);
  if (wd == nullptr) {
    return "";
  }
  std::string dir = std::string(wd) + "/";
  std::free(wd);
  return dir;
}

bool FileIsExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return true;
  }
  return errno != ENOENT && errno != ENOTDIR;
}

namespace {

// What a file that is neither regular nor a directory is, for the refusal; empty for those two.
std::string_view OddKind(mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode)) {
    return "";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return "not a file";
}

base::Error NotRegular(const std::string& fileName, std::string_view kind) {
  return base::Error::Wrap(
      "failed to read config file",
      base::Error(fmt::format("{} is {}, not a regular file", fileName, kind)));
}

// The whole content of the file, or "failed to read config file: ...".
base::Error ReadConfigFile(const std::string& fileName, std::string& content) {
  // A FIFO would hold the open until a writer comes and a device might never end: both are
  // refused before anything waits on them. The status is asked again of the opened file, which
  // a non-blocking open reaches at once, in case the name was swapped meanwhile.
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0 && !OddKind(st.st_mode).empty()) {
    return NotRegular(fileName, OddKind(st.st_mode));
  }
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::Wrap(
        "failed to read config file",
        base::Error(fmt::format("open {}: {}", fileName, std::strerror(errno))));
  }
  if (::fstat(fd, &st) == 0 && !OddKind(st.st_mode).empty()) {
    ::close(fd);
    return NotRegular(fileName, OddKind(st.st_mode));
  }
  auto tooBig = [&](std::uint64_t size) {
    ::close(fd);
    return base::Error::Wrap("failed to read config file",
                             base::Error(fmt::format("{} is {} bytes, more than the {} allowed",
                                                     fileName, size, kMaxConfigBytes)));
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    return tooBig(static_cast<std::uint64_t>(st.st_size));
  }
  char buf[8192];
  for (;;) {
    if (content.size() > kMaxConfigBytes) {
      // Grew while read.
      return tooBig(content.size());
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Error::Wrap(
          "failed to read config file",
          base::Error(fmt::format("read {}: {}", fileName, std::strerror(err))));
    }
    break;
  }
  ::close(fd);
  return {};
}

base::Error ReadAndDecode(const std::string& fileName, Config& target) {
  std::string content;
  if (base::Error err = ReadConfigFile(fileName, content)) {
    return err;
  }
  return UnmarshalFileContent(content, target);
}

}  // namespace

base::Error LoadConfigByFile(const std::string& fileName, Config& target) {
  if (base::Error err = ReadAndDecode(fileName, target)) {
    return err;
  }
  Publish(std::make_shared<const Config>(target));
  return {};
}

base::Error Load(const std::string& rootDir) {
  const std::string path = rootDir + "config.yaml";
  if (!FileIsExist(path)) {
    return base::Error("config file not exists (" + path + ")");
  }
  Config cfg;
  if (base::Error err = ReadAndDecode(path, cfg)) {
    return err;
  }
  if (base::Error err = Check(cfg)) {
    return base::Error::Wrap("invalid config file", err);
  }
  if (base::Error err = LoadHTTPToken(cfg)) {
    return base::Error::Wrap("invalid config file", err);
  }
  if (cfg.RecycleTimeout == 0) {
    cfg.RecycleTimeout = kDefaultRecycleTimeout;
  }
  Publish(std::make_shared<const Config>(cfg));
  xlog::SetLevel(cfg.LogLevel);
  xlog::Infof("RecycleTimeout: {} s", cfg.RecycleTimeout);
  return {};
}

void Init() {
  const std::string root = RootDir();
  std::printf("Working Directory: %s\n", root.c_str());
  // Whatever goes wrong while loading, an exhausted memory included, ends the start-up with its
  // reason and exit status 2, never with an abort.
  try {
    if (base::Error err = Load(root)) {
      Stop(err.Text());
    }
  } catch (const std::bad_alloc&) {
    Stop("failed to load config file: out of memory");
  } catch (const std::exception& e) {
    Stop(std::string("failed to load config file: ") + e.what());
  }
}

}  // namespace config
