#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/shared.hpp"

// Secrets kept out of config.yaml: files that only their owner (and group) may read.

namespace config {

namespace {

// A secret is a line; a file past this is not one.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

Problem Refusal(std::string_view key, std::string why) {
  return {Problem::Severity::Error, std::string(key), std::move(why)};
}

std::unexpected<Problem> Refuse(std::string_view key, std::string why) {
  return std::unexpected(Refusal(key, std::move(why)));
}

std::string InFolder(const std::string& dir, const std::string& path) {
  if (path.starts_with('/') || dir.empty()) {
    return path;
  }
  return dir + "/" + path;
}

// The file of one secret, when it is given, read into `value`; the inline key set as well is
// Check's refusal, and the file is then read for its own problems only.
void FromFile(std::string_view file_key, const std::string& file, const std::string& dir,
              std::string& value, std::vector<Problem>& out, bool token = false) {
  if (file.empty()) {
    return;
  }
  const std::string path = InFolder(dir, file);
  auto secret = ReadSecretFile(file_key, path);
  if (!secret) {
    out.push_back(std::move(secret.error()));
    return;
  }
  if (token && !TokenFits(*secret)) {
    out.push_back(Refusal(
        file_key, fmt::format("the first line of {} holds a blank or a control character", path)));
    return;
  }
  if (value.empty()) {
    value = std::move(*secret);
  }
}

}  // namespace

std::expected<std::string, Problem> ReadSecretFile(std::string_view key, const std::string& path) {
  // Non-blocking, so that a FIFO put in its place is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return Refuse(key, fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Refuse(key, fmt::format("stat {}: {}", path, std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Refuse(key, fmt::format("{} is not a regular file", path));
  }
  if ((st.st_mode & S_IROTH) != 0) {
    ::close(fd);
    return Refuse(key, fmt::format("{} may be read by others (mode {:04o}): refused; chmod o-r it",
                                   path, st.st_mode & 07777));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSecretBytes) {
    ::close(fd);
    return Refuse(key, fmt::format("{} is {} bytes, more than the {} allowed", path, st.st_size,
                                   kMaxSecretBytes));
  }
  std::string content;
  const int err = detail::ReadAtMost(fd, kMaxSecretBytes, content);
  if (err == EFBIG) {
    ::close(fd);
    return Refuse(key, fmt::format("{} grew past {} bytes while read", path, kMaxSecretBytes));
  }
  if (err != 0) {
    ::close(fd);
    return Refuse(key, fmt::format("read {}: {}", path, std::strerror(err)));
  }
  ::close(fd);
  std::string line = content.substr(0, content.find('\n'));
  if (line.ends_with('\r')) {
    line.pop_back();
  }
  if (line.empty()) {
    return Refuse(key, fmt::format("the first line of {} is empty", path));
  }
  return line;
}

std::vector<Problem> SecretProblems(Config& cfg, const std::string& dir) {
  std::vector<Problem> out;
  if (cfg.MainDB) {
    FromFile("maindb.pass_file", cfg.MainDB->PassFile, dir, cfg.MainDB->Pass, out);
  }
  if (cfg.Center) {
    FromFile("center.password_file", cfg.Center->PasswordFile, dir, cfg.Center->Password, out);
  }
  FromFile("http_token_file", cfg.HTTPTokenFile, dir, cfg.HTTPToken, out, /*token=*/true);
  return out;
}

int detail::ReadAtMost(int fd, std::size_t cap, std::string& content) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > cap) {
        return EFBIG;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 ? errno : 0;
  }
}

}  // namespace config
