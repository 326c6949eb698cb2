// Hostile peers against an RPC server process: each of N connections announces a frame of
// `--frame` bytes, sends all of it but the last `--short` bytes, and then stays silent. The
// program watches the server's resident memory (VmRSS, and VmHWM, its peak, from
// /proc/PID/status) and how many of its connections the server closes, and for how long.
//
//   bench_hostile_peers --addr 127.0.0.1:PORT --pid PID [--peers 200] [--frame 4194304]
//                       [--short 1024] [--hold 40]
//
// One thread, non-blocking sockets: it runs beside the server on a 2-CPU machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKiB(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon check makes the key match a whole field name, not just the start of a longer one;
    // strtol then skips the padding and stops at the unit.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// One connection's progress: sent is an offset into the byte buffer all peers share, and once
// closed is set the descriptor must not be used again.
struct Peer {
  int fd = -1;
  std::size_t sent = 0;
  bool closed = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  int pid = 0;
  int peers = 200;
  std::uint64_t frame = 4u << 20;
  std::uint64_t short_by = 1024;
  int hold = 40;
  CLI::App cli(
      "bench_hostile_peers: connections that each hold a partial frame against a "
      "server process, and the server's resident memory meanwhile.",
      "bench_hostile_peers");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--addr", addr, "The server")->type_name("HOST:PORT");
  cli.add_option("--pid", pid, "The server's process")->type_name("PID");
  cli.add_option("--peers", peers, "Connections")->capture_default_str();
  cli.add_option("--frame", frame, "Bytes each frame announces")->capture_default_str();
  cli.add_option("--short", short_by, "Bytes of the frame never sent")->capture_default_str();
  cli.add_option("--hold", hold, "Seconds the peers stay silent")->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  const auto colon = addr.rfind(':');
  if (addr.empty() || colon == std::string::npos || pid <= 0 || frame < 12 + short_by ||
      frame > 0xFFFFFFFFu) {
    std::fprintf(stderr,
                 "usage: bench_hostile_peers --addr HOST:PORT --pid PID [--peers N] "
                 "[--frame BYTES] [--short BYTES] [--hold SECONDS]\n");
    return 2;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", addr.c_str());
    return 2;
  }
  // One frame's bytes for every peer: the fixed part (no header), then the body.
  std::vector<std::uint8_t> bytes(frame - short_by, 0x5A);
  const std::uint8_t head[12] = {0xAC,
                                 0xDF,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(frame >> 24),
                                 static_cast<std::uint8_t>(frame >> 16),
                                 static_cast<std::uint8_t>(frame >> 8),
                                 static_cast<std::uint8_t>(frame),
                                 0,
                                 0,
                                 0,
                                 0};
  std::memcpy(bytes.data(), head, sizeof head);

  const long rss_before = StatusKiB(pid, "VmRSS");
  const long hwm_before = StatusKiB(pid, "VmHWM");
  std::vector<Peer> ps(static_cast<std::size_t>(peers));
  for (auto& p : ps) {
    p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (p.fd < 0 || ::connect(p.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      return 1;
    }
    ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
  }
  const auto start = Clock::now();
  long rss_peak = rss_before;
  int closed = 0;
  double last_close = 0;
  std::uint64_t total_sent = 0;
  std::vector<pollfd> fds(ps.size());
  auto sample_at = start;
  while (closed < peers && Clock::now() - start < std::chrono::seconds(hold)) {
    for (std::size_t i = 0; i < ps.size(); ++i) {
      fds[i] = {ps[i].closed ? -1 : ps[i].fd,
                static_cast<short>(POLLIN | (ps[i].sent < bytes.size() ? POLLOUT : 0)), 0};
    }
    ::poll(fds.data(), fds.size(), 20);
    for (std::size_t i = 0; i < ps.size(); ++i) {
      Peer& p = ps[i];
      if (p.closed) {
        continue;
      }
      bool gone = (fds[i].revents & (POLLHUP | POLLERR)) != 0;
      if (!gone && (fds[i].revents & POLLIN)) {
        char c;
        const ssize_t n = ::recv(p.fd, &c, 1, 0);
        gone = n == 0 || (n < 0 && errno != EAGAIN);
      }
      if (!gone && (fds[i].revents & POLLOUT)) {
        const ssize_t n = ::send(p.fd, bytes.data() + p.sent, bytes.size() - p.sent, MSG_NOSIGNAL);
        if (n > 0) {
          p.sent += static_cast<std::size_t>(n);
          total_sent += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN) {
          gone = true;
        }
      }
      if (gone) {
        p.closed = true;
        ::close(p.fd);
        ++closed;
        last_close = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    if (Clock::now() >= sample_at) {
      rss_peak = std::max(rss_peak, StatusKiB(pid, "VmRSS"));
      sample_at = Clock::now() + std::chrono::milliseconds(50);
    }
  }
  const long rss_end = StatusKiB(pid, "VmRSS");
  const long hwm_end = StatusKiB(pid, "VmHWM");
  std::printf(
      "peers %d, frame %llu bytes announced, %llu sent in all (%.1f MiB); closed by the server: "
      "%d, the last after %.1f s\n",
      peers, static_cast<unsigned long long>(frame), static_cast<unsigned long long>(total_sent),
      static_cast<double>(total_sent) / (1 << 20), closed, last_close);
  std::printf(
      "server VmRSS before %.1f MiB, peak seen %.1f MiB, at the end %.1f MiB; VmHWM before %.1f "
      "MiB, at the end %.1f MiB\n",
      rss_before / 1024.0, rss_peak / 1024.0, rss_end / 1024.0, hwm_before / 1024.0,
      hwm_end / 1024.0);
  for (auto& p : ps) {
    if (!p.closed) {
      ::close(p.fd);
    }
  }
  return 0;
}
