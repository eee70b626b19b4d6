/*
 * Maps each kind of build failure to a fixed English sentence.
 */
#include "async_fixed_arena/arena_error.hpp"

namespace async_fixed_arena {

std::string ArenaError::message() const {
    switch (kind_) {
        case Kind::ZeroChunkSize: return "Arena chunk size can not be zero";
        case Kind::ZeroChunksCount: return "Arena must have at least one chunk";
        case Kind::Layout: return "Can't make layout for the storage";
        case Kind::Allocation: return "Can't allocate storage";
    }
    // Reached only if `kind_` holds no named enumerator; falling off the end without a return
    // would be undefined behaviour.
    return "Can't allocate storage";
}

}  // namespace async_fixed_arena
