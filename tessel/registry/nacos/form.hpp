#pragma once

// URL-encoded parameters (RFC 3986 percent-encoding) as the Nacos HTTP API carries them in
// query strings and form bodies. Plain functions, thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::nacos {

using Params = std::vector<std::pair<std::string, std::string>>;

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX.
std::string UrlEncode(std::string_view s);
// %XX becomes its byte and '+' a blank; a '%' not followed by two hex digits stays as it is.
std::string UrlDecode(std::string_view s);

// "k1=v1&k2=v2", each part encoded.
std::string EncodeForm(const Params& params);
// The pairs of a query string or form body in their order; a part without '=' has an empty
// value; empty parts are skipped.
Params DecodeForm(std::string_view form);

}  // namespace tessel::nacos
