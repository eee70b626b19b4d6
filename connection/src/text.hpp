#pragma once
// Showing byte strings that are meant to be UTF-8 but may not be.

#include <string>
#include <string_view>

namespace connection::text {

// Every maximal invalid UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// In double quotes; quotes, backslashes and control characters escaped,
// invalid UTF-8 bytes as \xNN.
std::string debug_quoted(std::string_view bytes);

}  // namespace connection::text
