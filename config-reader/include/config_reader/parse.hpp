#pragma once
// Turns YAML text into a `Value`. Refuses what the YAML library lets through:
// a key repeated within one mapping at any depth ("duplicate field `{}`", at
// the second key), a text with more than one document, and a document whose
// aliases expand it beyond a million nodes or 64 MiB of scalars. An empty
// text is a null value. Time and memory stay linear in the text and that
// bound.

#include <string_view>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"

namespace config_reader {

ReadResult<Value> parse_document(std::string_view text);

}  // namespace config_reader
