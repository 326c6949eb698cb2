/*
 * Turns the YAML text of the configuration into a Config, all or nothing. DecodeProblems parses
 * the text and walks its top-level keys over a copy of the target. DecodeTop hands each known key
 * to a method of the Decoder, and nacos, maindb and center go through SectionOf to the function
 * that knows their keys. One Decoder serves the whole walk and gathers the misfits, so a bad value
 * does not stop the values after it from being looked at. The copy replaces the target only when
 * nothing was gathered. Unmarshal and UnmarshalFileContent fold the problems into a single error
 * for callers that want one.
 */
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.hpp"

// The YAML decoding of config.yaml into its record, apart from files and the log.

namespace config {

namespace {

// Collects every value that does not fit its field, so one run reports them all.
class Decoder {
 public:
  // The reference is to the Decoder's own list, so DecodeProblems, whose Decoder is a local,
  // returns a copy of it.
  const std::vector<Problem>& errors() const { return errors_; }

  void Fail(const YAML::Node& node, const std::string& path, std::string_view what) {
    errors_.push_back({Problem::Severity::Error, path, std::string(what), node.Mark().line + 1});
  }

  // Text fields take any scalar as its text; null leaves them empty.
  void Text(const YAML::Node& node, const std::string& path, std::string& out) {
    // The scalar's tag is not looked at, so `port: 8080` and `port: "8080"` both give the text
    // 8080. A map or a list is reported and leaves `out` as it was.
    switch (node.Type()) {
      case YAML::NodeType::Null:
        out.clear();
        return;
      case YAML::NodeType::Scalar:
        out = node.Scalar();
        return;
      default:
        Fail(node, path, fmt::format("{} is not a text", Describe(node)));
    }
  }

  // Reads an integer in steps that go from form to range: null is 0, then the node must be a
  // scalar, its tag must allow a number, its text must parse, and the value must fit Int. The
  // first step that fails reports one problem and leaves `out` untouched.
  template <class Int>
  void Integer(const YAML::Node& node, const std::string& path, Int& out) {
    if (node.IsNull()) {
      out = 0;
      return;
    }
    if (!node.IsScalar()) {
      Fail(node, path, fmt::format("{} is not {}", Describe(node), IntName<Int>()));
      return;
    }
    const std::string& tag = node.Tag();
    // yaml-cpp tags a plain scalar "?" and a quoted one "!". So 8080 passes, "8080" in quotes is
    // refused as a text, and an explicit !!int is accepted even on a quoted scalar.
    if (tag != "?" && tag != "tag:yaml.org,2002:int") {
      Fail(node, path, fmt::format("{} is not {}", Describe(node), IntName<Int>()));
      return;
    }
    bool negative = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
    if (!ParseInteger(node.Scalar(), negative, magnitude, overflow)) {
      Fail(node, path, fmt::format("{} is not {}", Describe(node), IntName<Int>()));
      return;
    }
    using Limits = std::numeric_limits<Int>;
    bool fits;
    // Overflow is looked at first because `magnitude` is then not the number that was written, and
    // comparing it could let a huge value pass.
    if (overflow) {
      fits = false;
    } else if (negative) {
      // |min| of a signed type is max + 1.
      fits = Limits::is_signed && magnitude <= static_cast<std::uint64_t>(Limits::max()) + 1;
    } else {
      // For a signed 8-bit field the limit is 127 here and 128 in the branch above, so -128 fits
      // and 128 does not. An unsigned field refuses a minus sign altogether, even on -0.
      fits = magnitude <= static_cast<std::uint64_t>(Limits::max());
    }
    if (!fits) {
      Fail(node, path, fmt::format("{} is out of range for {}", Describe(node), IntName<Int>()));
      return;
    }
    if (negative) {
      // Negating magnitude - 1 and then taking 1 away keeps the lowest value in range: for
      // -9223372036854775808 the magnitude 2^63 does not fit an int64, but 2^63 - 1 does. For -0
      // the subtraction wraps to all ones, which reads as -1, and -(-1) - 1 gives 0.
      out = static_cast<Int>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    } else {
      out = static_cast<Int>(magnitude);
    }
  }

  // A section is a map; null leaves it absent.
  template <class Section, class Fields>
  void SectionOf(const YAML::Node& node, const std::string& path, std::optional<Section>& out,
                 Fields fields) {
    if (node.IsNull()) {
      out.reset();
      return;
    }
    if (!node.IsMap()) {
      Fail(node, path, fmt::format("{} is not a section", Describe(node)));
      return;
    }
    // The section starts from a fresh Section, not from what `out` held. A key missing from the
    // file therefore gets the default of the type, even when the target had a value for it.
    Section section;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) {
        continue;
      }
      // `fields` is called with the key, its value, the dotted path for problems and the section
      // to fill. It reports through the Decoder, so a bad field does not end the loop.
      fields(kv.first.Scalar(), kv.second, path + "." + kv.first.Scalar(), section);
    }
    out = std::move(section);
  }

  // Clearing first makes the map in the file replace the earlier entries instead of merging with
  // them. A null gives an empty map.
  void TextMap(const YAML::Node& node, const std::string& path,
               std::map<std::string, std::string>& out) {
    out.clear();
    if (node.IsNull()) {
      return;
    }
    if (!node.IsMap()) {
      Fail(node, path, fmt::format("{} is not a map of texts", Describe(node)));
      return;
    }
    for (const auto& kv : node) {
      std::string key;
      // Keys follow the rules of Text: a null key becomes the empty name, and a map or list as key
      // is reported under the path of the whole map. The entry is still stored then, but the
      // recorded problem makes DecodeProblems drop the record.
      Text(kv.first, path, key);
      std::string value;
      Text(kv.second, path + "." + key, value);
      out[key] = std::move(value);
    }
  }

 private:
  // The wording for the messages of Integer. The last branch asserts its type, so a field of
  // another integer type does not compile until it is given a name here.
  template <class Int>
  static std::string_view IntName() {
    if constexpr (std::is_same_v<Int, std::int8_t>) {
      return "a signed 8-bit integer";
    } else if constexpr (std::is_same_v<Int, std::int64_t>) {
      return "a signed 64-bit integer";
    } else if constexpr (std::is_same_v<Int, std::uint32_t>) {
      return "an unsigned 32-bit integer";
    } else {
      static_assert(std::is_same_v<Int, std::uint64_t>);
      return "an unsigned 64-bit integer";
    }
  }

  static std::string Describe(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Map:
        return "a map";
      case YAML::NodeType::Sequence:
        return "a list";
      case YAML::NodeType::Scalar:
        // Quotes are shown for a quoted scalar because they explain the refusal: the quoted text
        // "5" is not an integer, while a plain 5 is.
        if (node.Tag() == "!") {
          return fmt::format("the quoted text \"{}\"", node.Scalar());
        }
        return fmt::format("`{}`", node.Scalar());
      default:
        return "nothing";
    }
  }

  // An optional sign, then decimal digits or 0x / 0o / 0b followed by digits of that base.
  // overflow: the magnitude does not fit 64 bits (out of range for every field).
  static bool ParseInteger(std::string_view s, bool& negative, std::uint64_t& magnitude,
                           bool& overflow) {
    negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    unsigned base = 10;
    // More than two characters are needed for a prefix to count, so a bare 0x stays in base 10 and
    // fails at the x. A leading zero alone does not mean octal: 010 is ten, 0o10 is eight.
    if (s.size() > 2 && s[0] == '0') {
      switch (s[1]) {
        case 'x':
        case 'X':
          base = 16;
          break;
        case 'o':
        case 'O':
          base = 8;
          break;
        case 'b':
        case 'B':
          base = 2;
          break;
        default:
          break;
      }
      if (base != 10) {
        s.remove_prefix(2);
      }
    }
    // Reached by an empty text or a sign with nothing after it.
    if (s.empty()) {
      return false;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    magnitude = 0;
    overflow = false;
    // The loop goes on after an overflow so that a bad character further on still makes the text
    // no integer, instead of one out of range.
    for (char c : s) {
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      if (digit >= base) {
        return false;
      }
      // Tests magnitude * base + digit against the maximum without computing it, since the product
      // could wrap. In base 10, after 1844674407370955161 the digit 5 gives exactly the maximum
      // and passes, while for 6 the quotient drops to 1844674407370955160 and overflow is set. It
      // is never cleared again within the call.
      if (magnitude > (kMax - digit) / base) {
        overflow = true;
      } else {
        magnitude = magnitude * base + digit;
      }
    }
    return true;
  }

  std::vector<Problem> errors_;
};

// Keys are matched exactly, case included, and one that matches nothing is passed over in silence.
// UnknownKeys reports those from its own lists, so a key added here must be added to kNacosKeys as
// well.
void DecodeNacos(Decoder& d, const std::string& key, const YAML::Node& v, const std::string& path,
                 NacosSection& s) {
  if (key == "namespaceid") {
    d.Text(v, path, s.NamesapceID);
  } else if (key == "ip") {
    d.Text(v, path, s.IP);
  } else if (key == "port") {
    d.Integer(v, path, s.Port);
  }
}

// The port is a text here, unlike the integer ports of nacos and center, so its digits and range
// are not checked while decoding. New keys belong in kDatabaseKeys too.
void DecodeDatabase(Decoder& d, const std::string& key, const YAML::Node& v,
                    const std::string& path, DatabaseSection& s) {
  if (key == "host") {
    d.Text(v, path, s.Host);
  } else if (key == "port") {
    d.Text(v, path, s.Port);
  } else if (key == "dbname") {
    d.Text(v, path, s.Dbname);
  } else if (key == "user") {
    d.Text(v, path, s.User);
  } else if (key == "pass") {
    d.Text(v, path, s.Pass);
  } else if (key == "pass_file") {
    d.Text(v, path, s.PassFile);
  } else if (key == "charset") {
    d.Text(v, path, s.Charset);
  } else if (key == "max_idle") {
    d.Integer(v, path, s.MaxIdleConnection);
  } else if (key == "max_conn") {
    d.Integer(v, path, s.MaxConnection);
  } else if (key == "read_timeout") {
    d.Integer(v, path, s.ReadTimeout);
  } else if (key == "write_timeout") {
    d.Integer(v, path, s.WriteTimeout);
  }
}

// New keys belong in kCenterKeys too.
void DecodeCenter(Decoder& d, const std::string& key, const YAML::Node& v, const std::string& path,
                  CenterSection& s) {
  if (key == "ip") {
    d.Text(v, path, s.IP);
  } else if (key == "port") {
    d.Integer(v, path, s.Port);
  } else if (key == "name") {
    d.Text(v, path, s.Name);
  } else if (key == "version") {
    d.Integer(v, path, s.Version);
  } else if (key == "timeout") {
    d.Integer(v, path, s.Timeout);
  } else if (key == "password") {
    d.Text(v, path, s.Password);
  } else if (key == "password_file") {
    d.Text(v, path, s.PasswordFile);
  } else if (key == "tcp_read_buf_size") {
    d.Integer(v, path, s.TCPReadBufSize);
  } else if (key == "tcp_write_buf_size") {
    d.Integer(v, path, s.TCPWriteBufSize);
  } else if (key == "connect_retry_count") {
    d.Integer(v, path, s.ConnectRetryCount);
  }
}

// At the top level the key is itself the path that problems are reported under. New keys belong in
// kTopKeys too.
void DecodeTop(Decoder& d, const std::string& key, const YAML::Node& v, Config& c) {
  if (key == "loglevel") {
    d.Integer(v, key, c.LogLevel);
  } else if (key == "name") {
    d.Text(v, key, c.Name);
  } else if (key == "port") {
    d.Text(v, key, c.Port);
  } else if (key == "httpport") {
    d.Text(v, key, c.HTTPPort);
  } else if (key == "server_table_name") {
    d.Text(v, key, c.ServerTableName);
  } else if (key == "recycle_timeout") {
    d.Integer(v, key, c.RecycleTimeout);
  } else if (key == "io_threads") {
    d.Integer(v, key, c.IOThreads);
  } else if (key == "workers") {
    d.Integer(v, key, c.Workers);
  } else if (key == "nacos") {
    // The lambda adds the Decoder in front of the four arguments that SectionOf passes, and `v`
    // and `key` become the section's node and path.
    d.SectionOf(v, key, c.Nacos, [&d](auto&&... a) { DecodeNacos(d, a...); });
  } else if (key == "maindb") {
    d.SectionOf(v, key, c.MainDB, [&d](auto&&... a) { DecodeDatabase(d, a...); });
  } else if (key == "center") {
    d.SectionOf(v, key, c.Center, [&d](auto&&... a) { DecodeCenter(d, a...); });
  } else if (key == "apps") {
    d.TextMap(v, key, c.Apps);
  } else if (key == "http_token") {
    d.Text(v, key, c.HTTPToken);
  } else if (key == "http_token_file") {
    d.Text(v, key, c.HTTPTokenFile);
  }
}
}  // namespace

// Returns the problems found, or an empty list once `target` has been replaced. A text that does
// not parse gives exactly one problem, with an empty key and its position inside the text.
// Otherwise there is one for each value that does not fit.
std::vector<Problem> DecodeProblems(std::string_view text, Config& target) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so it must be caught first or its depth would be
    // lost from the message.
    return {{Problem::Severity::Error, "",
             fmt::format("line {}, column {}: nested more than {} levels deep", e.mark.line + 1,
                         e.mark.column + 1, e.depth())}};
  } catch (const YAML::Exception& e) {
    // A null mark means the parser knows no position, and adding 1 to it would print a made-up
    // one.
    if (e.mark.is_null()) {
      return {{Problem::Severity::Error, "", e.msg}};
    }
    return {{Problem::Severity::Error, "",
             fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)}};
  }
  // Starting from a copy lets keys absent from the file keep what the target held. An empty
  // document is null, changes nothing and is no error.
  Config decoded = target;
  Decoder d;
  if (root.IsMap()) {
    for (const auto& kv : root) {
      if (kv.first.IsScalar()) {
        DecodeTop(d, kv.first.Scalar(), kv.second, decoded);
      }
    }
  } else if (!root.IsNull()) {
    d.Fail(root, "document",
           root.IsSequence() ? "a list is not a configuration record"
                             : "a text is not a configuration record");
  }
  if (!d.errors().empty()) {
    return d.errors();
  }
  // The only write to `target`, made after the last check.
  target = std::move(decoded);
  return {};
}

base::Error Unmarshal(std::string_view text, Config& target) {
  const std::vector<Problem> problems = DecodeProblems(text, target);
  if (problems.empty()) {
    return {};
  }
  std::vector<std::string> texts;
  for (const Problem& p : problems) {
    // "line N: path: what", or the parser's text alone.
    if (p.key.empty()) {
      texts.push_back(p.text);
    } else {
      texts.push_back(fmt::format("line {}: {}: {}", p.line, p.key, p.text));
    }
  }
  return base::Error(fmt::format("{}", fmt::join(texts, "; ")));
}

// Keeps standard exceptions from reaching the caller: running out of memory, or anything else
// thrown past DecodeProblems, becomes an error with the same prefix as a decoding problem.
// bad_alloc comes first because it is itself a std::exception.
base::Error UnmarshalFileContent(std::string_view content, Config& target) {
  base::Error err;
  try {
    err = Unmarshal(content, target);
  } catch (const std::bad_alloc&) {
    err = base::Error("out of memory");
  } catch (const std::exception& e) {
    err = base::Error(e.what());
  }
  if (err) {
    return base::Error::Wrap("failed to unmarshal file content", err);
  }
  return {};
}

}  // namespace config
