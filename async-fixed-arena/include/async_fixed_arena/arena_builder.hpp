#pragma once
// The settings of the buffer arena: the size of one chunk and how many chunks
// there are, given as a count or as a total size in bytes.

#include <cstdint>
#include <variant>

namespace async_fixed_arena {

struct ChunksCount {
    std::uint64_t chunks_count = 0;
    bool operator==(const ChunksCount&) const = default;
};

// The number of chunks is `total_size` / `chunk_size`, rounded down.
struct TotalSize {
    std::uint64_t total_size = 0;
    bool operator==(const TotalSize&) const = default;
};

using MemorySize = std::variant<ChunksCount, TotalSize>;

struct ArenaBuilder {
    std::uint64_t chunk_size = 66'560;           // 65 KB
    MemorySize amount = TotalSize{209'715'200};  // 200 MB: 3,150 chunks

    std::uint64_t chunks() const {
        if (const auto* count = std::get_if<ChunksCount>(&amount)) {
            return count->chunks_count;
        }
        return chunk_size == 0 ? 0 : std::get<TotalSize>(amount).total_size / chunk_size;
    }

    bool operator==(const ArenaBuilder&) const = default;
};

}  // namespace async_fixed_arena
