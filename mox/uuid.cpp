#include "mox/uuid.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace mox {

std::uint8_t UUID::Variant() const {
  if (b[8] & 0x80) {
    return ReservedNCS;
  }
  if (b[8] & 0x40) {
    return ReservedRFC4122;
  }
  if (b[8] & 0x20) {
    return ReservedMicrosoft;
  }
  return ReservedFuture;
}

namespace {
std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += fmt::format("{:02x}", p[i]);
  }
  return out;
}
}  // namespace

std::string UUID::String() const {
  return Hex(&b[0], 4) + "-" + Hex(&b[4], 2) + "-" + Hex(&b[6], 2) + "-" + Hex(&b[8], 2) + "-" +
         Hex(&b[10], 6);
}

std::string UUID::Str() const { return Hex(b.data(), b.size()); }

std::pair<UUID, base::Error> GenerateUUID() {
  UUID u;
  std::size_t got = 0;
  while (got < u.b.size()) {
    const ssize_t n = ::getrandom(u.b.data() + got, u.b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {u, base::Error(fmt::format("crypto/rand: {}", std::strerror(errno)))};
    }
    got += static_cast<std::size_t>(n);
  }
  u.b[8] = static_cast<std::uint8_t>((u.b[8] | 0x40) & 0x7F);
  u.b[6] = static_cast<std::uint8_t>((u.b[6] & 0x0F) | 0x40);
  return {u, {}};
}

}  // namespace mox
