#pragma once
// The debug rendering of byte strings that are meant to be UTF-8 but may not be.

#include <string>
#include <string_view>

namespace connection::text {

// In double quotes; quotes, backslashes and control characters (C1 ones too)
// escaped, invalid UTF-8 bytes as \xNN.
std::string debug_quoted(std::string_view bytes);

}  // namespace connection::text
