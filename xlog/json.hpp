#pragma once

// JSON strings as the process log writes them: the text in double quotes; '"', '\\' and the
// control characters escaped (\b \t \n \f \r by name, the others as \u00xx); everything else,
// U+007F and the non-ASCII characters included, as it is. Each byte sequence that is not UTF-8
// becomes one U+FFFD: an invalid first byte on its own, or the start of a sequence up to the byte
// that breaks it (read again as the start of the next), or a sequence cut off by the end.

#include <string>
#include <string_view>

namespace xlog::internal {

void AppendJsonString(std::string& out, std::string_view s);

}  // namespace xlog::internal
