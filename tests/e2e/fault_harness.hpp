#pragma once

// What the fault tests of the moxname binary share: the child's resident memory and descriptors
// read from /proc, raw RPC frames and a raw client that misbehaves on purpose, center frames
// built byte by byte, and a MariaDB of the test's own that it may stop, start and freeze.
// Blocking calls, each bounded; for test threads only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mysql_fixture.hpp"
#include "tests/support/process.hpp"

namespace moxfault {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status given in kB ("VmRSS", "VmSize"), in bytes; 0 when it cannot be
// read.
inline long StatusBytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1) * 1024;
    }
  }
  return 0;
}
// Resident memory.
inline long RssBytes(pid_t pid) { return StatusBytes(pid, "VmRSS"); }

// Open descriptors of a process.
inline long FdCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Reads the child's output for `ms` (so that its pipes never fill), whatever it says.
inline void Pump(moxtest::Process& p, std::chrono::milliseconds ms) {
  p.WaitForStderr(std::string_view("\x01\x02never", 7), ms);
}

// Waits until standard output holds `needle` (the RPC framework's lines go there).
inline bool WaitForStdout(moxtest::Process& p, std::string_view needle,
                          std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (p.out().find(needle) == std::string::npos) {
    if (Clock::now() >= end || p.Ended()) {
      return p.out().find(needle) != std::string::npos;
    }
    Pump(p, std::chrono::milliseconds(20));
  }
  return true;
}

// How often `needle` occurs in `text`.
inline int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

inline void PutBE32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) {
    b.push_back(static_cast<std::uint8_t>(v >> s));
  }
}
inline void PutLE(Bytes& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
inline void PutVarint(Bytes& b, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) {
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
  }
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutField(Bytes& b, int field, std::string_view s) {
  b.push_back(static_cast<std::uint8_t>(field << 3 | 2));
  PutVarint(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}

// The body of a name call: the `Data` message {App, Name}.
inline Bytes DataBody(std::string_view app, std::string_view name = {}) {
  Bytes b;
  if (!app.empty()) PutField(b, 1, app);
  if (!name.empty()) PutField(b, 2, name);
  return b;
}

// One request frame: the 12 fixed bytes, the header {Service, Method, Seq}, the body.
inline Bytes CallFrame(std::string_view service, std::string_view method, const Bytes& body,
                       std::uint64_t seq) {
  Bytes header;
  PutField(header, 1, service);
  PutField(header, 2, method);
  header.push_back(5 << 3);
  PutVarint(header, seq);
  Bytes f = {0xAC, 0xDF, 0, 0};
  PutBE32(f, static_cast<std::uint32_t>(12 + header.size() + body.size()));
  PutBE32(f, static_cast<std::uint32_t>(header.size()));
  f.insert(f.end(), header.begin(), header.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A center frame: the 8-byte header, the body and, for a piece, its 28-byte trailer.
struct CenterFrame {
  std::uint16_t id = 0x7FF0;  // an identifier without a handler
  std::uint8_t flag = 0;
  std::uint8_t offset = 8;
  int len = -1;  // the header's Len; -1: the frame's real length
  Bytes body = {};
  bool piece = false;
  std::uint8_t guid = 1;  // every byte of the piece's GUID
  std::uint32_t message_size = 0;
  std::uint32_t index = 0;

  Bytes Encode() const {
    Bytes f;
    const std::size_t real = 8 + body.size() + (piece ? 28 : 0);
    PutLE(f, len < 0 ? real : static_cast<std::uint64_t>(len), 2);
    PutLE(f, id, 2);
    f.push_back(0);
    f.push_back(static_cast<std::uint8_t>(flag | (piece ? 0x01 : 0)));
    f.push_back(0);
    f.push_back(offset);
    f.insert(f.end(), body.begin(), body.end());
    if (piece) {
      f.insert(f.end(), 16, guid);
      PutLE(f, message_size, 4);
      PutLE(f, message_size, 4);
      PutLE(f, index, 4);
    }
    return f;
  }
};

inline std::string Hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// One TCP connection to 127.0.0.1:port that the test drives byte by byte.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect to " + std::to_string(port) + " failed");
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Writes all of `b` (blocking); false when the connection refused it.
  bool Write(const Bytes& b) {
    for (std::size_t off = 0; off < b.size();) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Writes what the connection takes without waiting; the bytes written.
  std::size_t WriteSome(const Bytes& b) {
    const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Ends with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // True when the peer ended the connection (end of stream or reset) within `limit`; what it
  // sent before is dropped.
  bool EndedByPeer(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) {
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        return true;
      }
    }
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A MariaDB of the test's own, started with the fixture's scripts, so that stopping or freezing
// it holds up no other test. Stop() and Start() keep its port, data and passwords.
class PrivateMysql {
 public:
  PrivateMysql() {
    const std::filesystem::path scripts =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "mysql";
    start_ = (scripts / "start.sh").string();
    stop_ = (scripts / "stop.sh").string();
    dir_ = (std::filesystem::temp_directory_path() / ("moxfault_db_" + std::to_string(::getpid())))
               .string();
    env_ = dir_ + ".env";
    const std::string log = dir_ + ".log";
    const std::string cmd = "bash " + start_ + " " + dir_ + " " + env_ + " >" + log + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::ifstream in(log);
      const std::string said((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      std::error_code gone;
      std::filesystem::remove(log, gone);
      (void)std::system(("bash " + stop_ + " " + dir_ + " " + env_ + " >/dev/null 2>&1").c_str());
      throw std::runtime_error("mysql fixture: " + cmd + " failed:\n" + said);
    }
    std::error_code gone;
    std::filesystem::remove(log, gone);
    facts_ = mox_test::LoadMysqlFacts(env_);
    std::ifstream in(env_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("MOX_MYSQL_PID=", 0) == 0) {
        pid_ = std::stoi(line.substr(14));
      }
    }
    std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::stringstream parts(all);
    for (std::string a; std::getline(parts, a, '\0');) {
      argv_.push_back(a);
    }
    if (pid_ <= 0 || argv_.empty()) {
      throw std::runtime_error("mysql fixture: no server process");
    }
  }
  ~PrivateMysql() {
    Thaw();
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      for (int i = 0; i < 3000 && ::waitpid(child_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    const std::string cmd = "bash " + stop_ + " " + dir_ + " " + env_ + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  PrivateMysql(const PrivateMysql&) = delete;
  PrivateMysql& operator=(const PrivateMysql&) = delete;

  const mox_test::MysqlFacts& Facts() const { return facts_; }

  // The `maindb` section for the service.
  std::string Yaml(int read_timeout = 0) const {
    std::string y = "maindb:\n  host: \"" + facts_.host + "\"\n  port: \"" +
                    std::to_string(facts_.port) + "\"\n  dbname: \"" + facts_.database +
                    "\"\n  user: \"" + facts_.user + "\"\n  pass: \"" + facts_.password +
                    "\"\n  charset: utf8mb4\n  max_idle: 2\n  max_conn: 4\n";
    if (read_timeout > 0) {
      y += "  read_timeout: " + std::to_string(read_timeout) +
           "\n  write_timeout: " + std::to_string(read_timeout) + "\n";
    }
    return y;
  }

  // Stops the server (SIGTERM) and waits until it is gone; false when it did not go.
  bool Stop() {
    ::kill(pid_, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      if (child_ == pid_ ? ::waitpid(pid_, nullptr, WNOHANG) == pid_ : !Alive(pid_)) {
        if (child_ == pid_) {
          child_ = -1;
        }
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts it again with its old command line and waits until it answers; false when it does
  // not within 30 s.
  bool Start() {
    const pid_t pid = ::fork();
    if (pid < 0) {
      return false;
    }
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv_) {
        args.push_back(a.data());
      }
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    pid_ = child_ = pid;
    std::ofstream(dir_ + "/server.pid") << pid << "\n";
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      try {
        mox_test::Admin probe(facts_);
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return false;
  }

  // SIGSTOP, and waits until the server has stopped: a query sent before it takes hold would
  // still be answered.
  bool Freeze() {
    ::kill(pid_, SIGSTOP);
    frozen_ = true;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (State() != 'T') {
      if (Clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void Thaw() {
    if (frozen_) {
      ::kill(pid_, SIGCONT);
      frozen_ = false;
    }
  }

 private:
  static bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !s.empty();
  }
  // The state letter of /proc/<pid>/stat, after the parenthesised name.
  char State() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  }

  std::string start_;
  std::string stop_;
  std::string dir_;
  std::string env_;
  mox_test::MysqlFacts facts_;
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  pid_t child_ = -1;  // the server once this object started it
  bool frozen_ = false;
};

}  // namespace moxfault
