/*
 * Converts the center's server settings between their wire form and ServerInfo, and text between
 * UTF-8 and UTF-16 code units. The wire form has no tags or lengths: a field is known only by its
 * position, so ReadServerSettings and WriteServerSettings must list the same fields in the same
 * order. Strings travel as 16-bit units ended by a 0 unit, and ToUTF16 and FromUTF16 are how
 * callers fill and read them.
 */
#include "mox/register.hpp"

namespace mox {

HostServerInfo NewHostServerInfo() {
  HostServerInfo h;
  h.GUID = GenerateUUID().first;
  return h;
}

// Each read moves the reader on, so these statements cannot be reordered. ServerInfo fields that
// are not on the wire, such as ServerName, ServerType and MacAddress, keep their defaults.
ServerInfo ReadServerSettings(std::span<const std::uint8_t> settings) {
  auto r = moxsdk::protocol::NewReader(settings);
  ServerInfo s;
  s.CenterServerPass = r.ReadUint16Slice();
  s.DBServerIP = r.ReadUint16Slice();
  s.ParentServerIP = r.ReadUint16Slice();
  s.ServerCommand = r.ReadUint16Slice();
  s.DBServerPass = r.ReadUint16Slice();
  s.ParentServerPass = r.ReadUint16Slice();
  s.IsChild = r.ReadUint32();
  s.ServerID = r.ReadUint32();
  s.LogFilter = r.ReadUint32();
  s.KeepPingTimeOut = r.ReadUint32();
  s.MaxClient = r.ReadUint16();
  s.ServerPort = r.ReadUint16();
  s.DBServerPort = r.ReadUint16();
  s.ParentServerPort = r.ReadUint16();
  s.LogServerIP = r.ReadUint16Slice();
  s.LogServerPort = r.ReadUint16();
  return s;
}

namespace {
// Low byte first: 0x7001 is written as 01 70.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  Put16(b, static_cast<std::uint16_t>(v));
  Put16(b, static_cast<std::uint16_t>(v >> 16));
}
// An empty string is just the 0 unit, two zero bytes. The text itself must hold no 0 unit, because
// the reader would end the string there and take the rest for the next fields.
void PutString(std::vector<std::uint8_t>& b, const U16String& s) {
  for (std::uint16_t u : s) {
    Put16(b, u);
  }
  Put16(b, 0);
}
}  // namespace

std::vector<std::uint8_t> WriteServerSettings(const ServerInfo& s) {
  std::vector<std::uint8_t> b;
  for (const U16String* str : {&s.CenterServerPass, &s.DBServerIP, &s.ParentServerIP,
                               &s.ServerCommand, &s.DBServerPass, &s.ParentServerPass}) {
    PutString(b, *str);
  }
  for (std::uint32_t v : {s.IsChild, s.ServerID, s.LogFilter, s.KeepPingTimeOut}) {
    Put32(b, v);
  }
  for (std::uint16_t v : {s.MaxClient, s.ServerPort, s.DBServerPort, s.ParentServerPort}) {
    Put16(b, v);
  }
  PutString(b, s.LogServerIP);
  Put16(b, s.LogServerPort);
  return b;
}

U16String ToUTF16(std::string_view s) {
  U16String out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    // False past the end of the text, so a sequence cut short is never read beyond it.
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // These defaults stand unless a whole valid sequence is found: one bad byte gives one U+FFFD,
    // and decoding resumes at the very next byte.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      const std::uint32_t v = ((c & 0x0Fu) << 12) |
                              ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                              (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      // Refuses overlong forms and encoded surrogates: E0 80 80 gives 0 and ED A0 80 gives 0xD800,
      // so each of their bytes becomes U+FFFD.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      const std::uint32_t v = ((c & 0x07u) << 18) |
                              ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                              ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                              (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
      // give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string FromUTF16(const U16String& u) {
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    std::uint32_t cp = u[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
        u[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so it is replaced.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace mox
