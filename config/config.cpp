/*
 * Brings a configuration file into the process-wide record that Data hands out. LoadFile reads,
 * decodes, checks, fills in secrets and defaults, and only then publishes, so a failure at any of
 * those steps leaves the earlier record in place. LoadConfigByFile publishes straight after
 * decoding, without the checks or defaults. Init wraps LoadFile for start-up and ends the process
 * on failure, while CheckFile only reports problems and publishes nothing. A single mutex guards
 * the shared pointer.
 */
#include "config/config.hpp"
#include "config/shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/die.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "xlog/xlog.hpp"

namespace config {

namespace {

// Guards the pointer alone: the record behind it is const, so a reader needs no lock once it holds
// its copy.
std::mutex published_mu;
std::shared_ptr<const Config> published;

constexpr std::int64_t kDefaultRecycleTimeout = 15;
// A configuration is a few kilobytes; a file past this is not one.
constexpr std::uint64_t kMaxConfigBytes = 16 * 1024 * 1024;

[[noreturn]] void Stop(const std::string& text) { base::Die("panic: " + text + "\n"); }

}  // namespace

std::shared_ptr<const Config> Data() {
  // Stands in while nothing, or a null pointer, has been published, so callers can dereference the
  // result without a test.
  static const auto empty = std::make_shared<const Config>();
  std::lock_guard lock(published_mu);
  // The pointer is copied under the lock, and that copy keeps its record alive even if another is
  // published meanwhile.
  return published ? published : empty;
}

void Publish(std::shared_ptr<const Config> cfg) {
  std::lock_guard lock(published_mu);
  published = std::move(cfg);
}

std::string RootDir() {
  // With a null buffer getcwd allocates one of the needed size, which is why it is freed below.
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
  // ENOTDIR means that a parent in the path is not a directory, so nothing can be there. Other
  // failures, such as a denied permission, count as existing and leave it to the later open to
  // give the real reason.
  return errno != ENOENT && errno != ENOTDIR;
}

namespace {

// What a file that is neither regular nor a directory is, for the refusal; empty for those two.
std::string_view OddKind(mode_t mode) {
  // Directories are let through here, so that reading one fails with the system's own text, "Is a
  // directory".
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

}  // namespace

base::Error ReadFileContent(const std::string& fileName, std::string& content) {
  // A FIFO would hold the open until a writer comes and a device might never end: both are
  // refused before anything waits on them. The status is asked again of the opened file, which
  // a non-blocking open reaches at once, in case the name was swapped meanwhile.
  struct stat st {};
  // stat follows links, so a link is judged by its target. A failed stat is not reported here, as
  // the open below meets the failure and words it.
  if (::stat(fileName.c_str(), &st) == 0 && !OddKind(st.st_mode).empty()) {
    return NotRegular(fileName, OddKind(st.st_mode));
  }
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::Wrap(
        "failed to read config file",
        base::Error(fmt::format("open {}: {}", fileName, std::strerror(errno))));
  }
  // This fills st anew, so the size test below also speaks of the opened file and not of whatever
  // the name led to before.
  if (::fstat(fd, &st) == 0 && !OddKind(st.st_mode).empty()) {
    ::close(fd);
    return NotRegular(fileName, OddKind(st.st_mode));
  }
  // Closes the descriptor itself, so a caller must return its result at once and not close again.
  auto tooBig = [&](std::uint64_t size) {
    ::close(fd);
    return base::Error::Wrap("failed to read config file",
                             base::Error(fmt::format("{} is {} bytes, more than the {} allowed",
                                                     fileName, size, kMaxConfigBytes)));
  };
  // Refuses by size before any reading: 16777216 bytes pass, 16777217 do not.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    return tooBig(static_cast<std::uint64_t>(st.st_size));
  }
  // The size test above cannot see a file that grows afterwards, so the read carries the same
  // limit. Here the size reported is that of the content gathered.
  if (const int err = detail::ReadAtMost(fd, kMaxConfigBytes, content); err == EFBIG) {
    // Grew while read.
    return tooBig(content.size());
  } else if (err != 0) {
    ::close(fd);
    return base::Error::Wrap("failed to read config file",
                             base::Error(fmt::format("read {}: {}", fileName, std::strerror(err))));
  }
  ::close(fd);
  return {};
}

namespace {

base::Error ReadAndDecode(const std::string& fileName, Config& target) {
  std::string content;
  if (base::Error err = ReadFileContent(fileName, content)) {
    return err;
  }
  return UnmarshalFileContent(content, target);
}

}  // namespace

base::Error LoadConfigByFile(const std::string& fileName, Config& target) {
  if (base::Error err = ReadAndDecode(fileName, target)) {
    return err;
  }
  // Publishes a copy, so later changes the caller makes to target do not reach readers.
  Publish(std::make_shared<const Config>(target));
  return {};
}

// rootDir must end in a slash, as RootDir's result does, because the name is simply appended.
base::Error Load(const std::string& rootDir) { return LoadFile(rootDir + "config.yaml"); }

std::string ConfigPath(const std::string& file) {
  if (file.starts_with('/')) {
    return file;
  }
  return RootDir() + file;
}

base::Error LoadFile(const std::string& path) {
  if (!FileIsExist(path)) {
    return base::Error("config file not exists (" + path + ")");
  }
  std::string content;
  if (base::Error err = ReadFileContent(path, content)) {
    return err;
  }
  // Starting from a fresh record keeps values of an earlier load from showing through where a key
  // is missing.
  Config cfg;
  if (base::Error err = UnmarshalFileContent(content, cfg)) {
    return err;
  }
  // Must run before SecretProblems, which writes the files' secrets into the inline fields:
  // afterwards Check would find both forms set and refuse a valid file.
  if (base::Error err = Check(cfg)) {
    return base::Error::Wrap("invalid config file", err);
  }
  const std::vector<Problem> secrets =
      SecretProblems(cfg, std::filesystem::path(path).parent_path().string());
  if (!secrets.empty()) {
    std::vector<std::string> texts;
    for (const Problem& p : secrets) {
      texts.push_back(fmt::format("{}: {}", p.key, p.text));
    }
    return base::Error::Wrap("invalid config file",
                             base::Error(fmt::format("{}", fmt::join(texts, "; "))));
  }
  // Only zero, which a missing key also gives, takes the default; a negative value is kept.
  if (cfg.RecycleTimeout == 0) {
    cfg.RecycleTimeout = kDefaultRecycleTimeout;
  }
  Publish(std::make_shared<const Config>(cfg));
  // Set before the first log line, so the file's own threshold already governs it: with loglevel 1
  // the recycle line is not written.
  xlog::SetLevel(cfg.LogLevel);
  xlog::Infof("RecycleTimeout: {} s", cfg.RecycleTimeout);
  std::vector<std::string> unknown;
  // Decoding passes over unknown keys in silence, so the text is gone through again to find them.
  for (const Problem& p : UnknownKeys(content)) {
    // Keeps just the hint, such as "did you mean port?". The texts of UnknownKeys must contain
    // "did you", or find gives npos and substr throws.
    unknown.push_back(fmt::format("{} ({})", p.key, p.text.substr(p.text.find("did you"))));
  }
  if (!unknown.empty()) {
    xlog::Warnf("unknown config keys ignored: {}", fmt::join(unknown, ", "));
  }
  return {};
}

void Init(const std::string& file) {
  // Taken once, so the directory printed is the one a relative file is resolved against.
  const std::string root = RootDir();
  std::printf("Working Directory: %s\n", root.c_str());
  const std::string path = file.starts_with('/') ? file : root + file;
  // Whatever goes wrong while loading, an exhausted memory included, ends the start-up with its
  // reason and exit status 2, never with an abort.
  try {
    if (base::Error err = LoadFile(path)) {
      Stop(err.Text());
    }
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler, which would otherwise catch bad_alloc as well.
    Stop("failed to load config file: out of memory");
  } catch (const std::exception& e) {
    Stop(std::string("failed to load config file: ") + e.what());
  }
}

int CheckFile(const std::string& path) {
  std::vector<Problem> problems;
  std::string text;
  try {
    if (!FileIsExist(path)) {
      // The key stays empty for problems of the file as a whole, here and in the two cases below.
      problems.push_back({Problem::Severity::Error, "", "config file not exists (" + path + ")"});
    } else if (base::Error err = ReadFileContent(path, text)) {
      problems.push_back({Problem::Severity::Error, "", err.Text()});
    } else {
      problems = Validate(text, std::filesystem::path(path).parent_path().string());
    }
  } catch (const std::exception& e) {
    // Turns an exception into one more error line, so a check that breaks off also returns 2.
    problems.push_back({Problem::Severity::Error, "", std::string("failed to check: ") + e.what()});
  }
  bool failed = false;
  for (const Problem& p : problems) {
    std::printf("%s\n", FormatProblem(p).c_str());
    // Every problem is printed, but only an error changes the status; warnings alone return 0.
    failed = failed || p.severity == Problem::Severity::Error;
  }
  std::fflush(stdout);
  return failed ? 2 : 0;
}

}  // namespace config
