#pragma once

#include <string>
#include <string_view>

namespace metrics_collector {

// Every maximal invalid UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// In double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace metrics_collector
