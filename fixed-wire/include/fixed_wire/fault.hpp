#pragma once
// What can go wrong in the fixed-width binary encoding, before a user of it
// names the fault in its own words (each user has its own error type and
// texts, so the fault carries only the facts).

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors/error.hpp"

namespace fixed_wire {

struct Fault {
    enum class Kind {
        UnexpectedEnd,   // the input ends inside a value, or a count exceeds what is left
        SlotFull,        // the next value does not fit in a writer's fixed slot
        InvalidVariant,  // a u32 variant index at or above the number of variants
        InvalidUtf8,     // a text whose bytes are not UTF-8
    };

    Kind kind;
    std::uint32_t index = 0;  // InvalidVariant: the index read
    std::uint32_t count = 0;  // InvalidVariant: the number of variants
    std::string_view text;    // InvalidUtf8: the whole text, a view into the input
};

template <typename T>
using Result = errors::Result<T, Fault>;

// `result` with its fault put in a user's words: `name` turns a Fault into
// the user's error type.
template <typename T, typename Name>
auto named(Result<T> result, Name&& name) -> errors::Result<T, std::invoke_result_t<Name, const Fault&>> {
    if (!result) {
        return std::unexpected(name(result.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace fixed_wire
