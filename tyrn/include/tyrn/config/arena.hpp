#pragma once
// The YAML form of the arena settings (the `arena` key).

#include "async_fixed_arena/arena_builder.hpp"
#include "config_reader/error.hpp"
#include "config_reader/value.hpp"

namespace tyrn::config {

// `chunk_size` (a byte amount, required) and `chunks_count` (an integer) or
// `total_size` (a byte amount); `chunks_count` is taken first. Byte amounts
// must be YAML strings unless `scalars_as_text` (any scalar is its text).
config_reader::ReadResult<async_fixed_arena::ArenaBuilder> read_arena_builder(const config_reader::Value& value,
                                                                              bool scalars_as_text = false);

}  // namespace tyrn::config
