#pragma once

// What the files of the configuration module share; not part of its interface.

#include <cstddef>
#include <string>
#include <string_view>

namespace config::detail {

// The text in double quotes, with quotes, backslashes and control characters escaped, so that a
// value cannot break the line it is reported on.
std::string Quoted(std::string_view s);

// Reads the open file `fd` to its end onto `content`, EINTR retried: 0 when it ended, EFBIG as
// soon as `content` holds more than `cap` bytes (a file that grew while read), else the errno of
// the read that failed.
int ReadAtMost(int fd, std::size_t cap, std::string& content);

}  // namespace config::detail
