#pragma once
// Recognition of the previous file layout (version 1.5.1: a top-level
// `servers` list and one `authentication` entry). A file counts as old when
// its text reads as the old record; the record itself is dropped. The
// namespace keeps the module's name, config151, after that version.

#include <cstdio>
#include <optional>
#include <string_view>

#include "config_reader/error.hpp"

namespace tyrn::config::config151 {

inline constexpr std::string_view version = "1.5.1";

// The reader's error of reading `text` as the old layout, or nothing when it is one.
std::optional<config_reader::ReaderError> old_format_error(std::string_view text);

// True when `text` is an old-layout file. Otherwise writes the old layout's
// error as one line to `err` (standard error by default).
bool is_old_format(std::string_view text, std::FILE* err = stderr);

}  // namespace tyrn::config::config151
