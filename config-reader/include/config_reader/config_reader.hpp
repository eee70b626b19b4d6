#pragma once
// The typed YAML reader: parse a text into a `Value` (parse.hpp), then read
// records with `MapReader` (map_reader.hpp) and the value forms of forms.hpp.
//
//   auto document = config_reader::parse_document(text);   // syntax, repeated keys
//   if (!document) ...;
//   auto config = read_my_config(*document);               // typed records
//
// Errors are `ReaderError`s; their display carries " at line L column C"
// where the text gives a position.

#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"
#include "config_reader/parse.hpp"
#include "config_reader/value.hpp"
