/*
 * Turns the arena section of the configuration into an ArenaBuilder. The chunk size is read first
 * as a required byte amount, and the leftover entries are then searched for one usable amount, a
 * chunk count or a total size. Failures inside that search are dropped, so a section with no
 * usable amount gets one general error marked at the whole section. The scalars_as_text flag runs
 * through each step that reads a byte amount.
 */
#include "tyrn/config/arena.hpp"

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"
#include "human_byte_size/byte_size.hpp"

namespace tyrn::config {

using async_fixed_arena::ArenaBuilder;
using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

bool is_scalar(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool:
        case Value::Kind::Integer:
        case Value::Kind::Float:
        case Value::Kind::String: return true;
        default: return false;
    }
}

// With scalars_as_text, an unquoted number or boolean is also passed on as its text, so a bare
// 4096 reaches the byte parser as "4096"; without the flag it is an invalid type. Both errors are
// tied to this value, so a bad amount is reported at its own place in the document.
ReadResult<std::uint64_t> read_byte_amount(const Value& value, bool scalars_as_text) {
    if (!value.is_string() && !(scalars_as_text && is_scalar(value))) {
        return std::unexpected(ReaderError::invalid_type(value, "a string"));
    }
    auto bytes = human_byte_size::read_byte_amount(value.scalar_text());
    if (!bytes) {
        return std::unexpected(ReaderError::custom(bytes.error().message(), value.mark()));
    }
    return *bytes;
}

// ChunksCount when `chunks_count` is there once with a non-negative integer,
// else TotalSize when `total_size` is there once and converts.
std::optional<async_fixed_arena::MemorySize> amount_of(const std::vector<config_reader::Entry>& entries,
                                                       bool scalars_as_text) {
    // Yields null for a key that is missing and also for one that occurs twice, so a duplicate
    // counts as absent instead of the first or last one winning.
    const auto single = [&entries](std::string_view key) -> const Value* {
        const Value* found = nullptr;
        for (const config_reader::Entry& entry : entries) {
            if (entry.key.is_string() && entry.key.as_string() == key) {
                if (found != nullptr) {
                    return nullptr;
                }
                found = &entry.value;
            }
        }
        return found;
    };
    // A chunks_count that does not convert, such as -1, falls through to total_size without an
    // error. When both keys are usable the count wins and total_size is not even looked at.
    if (const Value* count = single("chunks_count")) {
        if (auto chunks = config_reader::read_u64(*count)) {
            return async_fixed_arena::ChunksCount{*chunks};
        }
    }
    if (const Value* total = single("total_size")) {
        if (auto bytes = read_byte_amount(*total, scalars_as_text)) {
            return async_fixed_arena::TotalSize{*bytes};
        }
    }
    return std::nullopt;
}

}  // namespace

ReadResult<ArenaBuilder> read_arena_builder(const Value& value, bool scalars_as_text) {
    // Entries in rest with other keys are passed over silently, since amount_of looks only for its
    // two names.
    ArenaBuilder builder;
    std::vector<config_reader::Entry> rest;
    auto read = config_reader::MapReader(value, "struct ArenaBuilder")
                    .required("chunk_size", builder.chunk_size,
                              [scalars_as_text](const Value& v) { return read_byte_amount(v, scalars_as_text); })
                    .rest(rest)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    auto amount = amount_of(rest, scalars_as_text);
    if (!amount) {
        return std::unexpected(ReaderError::untagged_enum("MemorySize", value.mark()));
    }
    builder.amount = *amount;
    return builder;
}

}  // namespace tyrn::config
