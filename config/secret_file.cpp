#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.hpp"

// Secrets kept out of config.yaml: files that only their owner (and group) may read.

namespace config {

namespace {

// A secret is a line; a file past this is not one.
constexpr off_t kMaxSecretBytes = 64 * 1024;

base::Error Refuse(std::string_view key, const std::string& why) {
  return base::Error(fmt::format("{}: {}", key, why));
}

}  // namespace

std::expected<std::string, base::Error> ReadSecretFile(std::string_view key,
                                                       const std::string& path) {
  // Non-blocking, so that a FIFO put in its place is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Refuse(key, fmt::format("open {}: {}", path, std::strerror(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Refuse(key, fmt::format("stat {}: {}", path, std::strerror(err))));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Refuse(key, fmt::format("{} is not a regular file", path)));
  }
  if ((st.st_mode & S_IROTH) != 0) {
    ::close(fd);
    return std::unexpected(
        Refuse(key, fmt::format("{} is readable by others (mode {:04o}); allow its owner only",
                                path, st.st_mode & 07777)));
  }
  if (st.st_size > kMaxSecretBytes) {
    ::close(fd);
    return std::unexpected(Refuse(key, fmt::format("{} is {} bytes, more than the {} allowed", path,
                                                   st.st_size, kMaxSecretBytes)));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > static_cast<std::size_t>(kMaxSecretBytes)) {
        ::close(fd);
        return std::unexpected(
            Refuse(key, fmt::format("{} grew past {} bytes while read", path, kMaxSecretBytes)));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Refuse(key, fmt::format("read {}: {}", path, std::strerror(err))));
    }
    break;
  }
  ::close(fd);
  std::string line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.empty()) {
    return std::unexpected(Refuse(key, fmt::format("the first line of {} is empty", path)));
  }
  return line;
}

base::Error LoadHTTPToken(Config& cfg) {
  if (cfg.HTTPTokenFile.empty()) {
    return {};
  }
  auto token = ReadSecretFile("http_token_file", cfg.HTTPTokenFile);
  if (!token) {
    return token.error();
  }
  if (!TokenFits(*token)) {
    return Refuse("http_token_file", fmt::format("the first line of {} holds a blank or a control "
                                                 "character",
                                                 cfg.HTTPTokenFile));
  }
  cfg.HTTPToken = std::move(*token);
  return {};
}

}  // namespace config
