#pragma once
// Byte amounts written for people: a number with an optional unit B, KB, MB
// or GB (upper case, powers of 1024), such as "65 KB" or "3.1 GB".

#include <cstdint>
#include <string_view>

#include "errors/error.hpp"
#include "human_byte_size/byte_size_error.hpp"

namespace human_byte_size {

// The number of bytes a text stands for. Leading white space is ignored;
// single spaces may stand between the parts, and after them.
errors::Result<std::uint64_t, ByteSizeError> parse_byte_size(std::string_view text);

// `parse_byte_size` for a configuration value given as text; the error names
// the text as written.
errors::Result<std::uint64_t, ByteAmountError> read_byte_amount(std::string_view text);

}  // namespace human_byte_size
