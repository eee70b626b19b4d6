#pragma once
// What the channels ask of the types they carry.

#include <type_traits>

namespace runtime::detail {

// g++ 12 destroys an aggregate temporary inside a `co_await` expression
// twice, and the natural way to send one (`co_await tx.send(Request{...})`)
// is just that. The channels refuse such types at compile time: give the
// type a constructor, or carry it in one that has.
template <typename T>
inline constexpr bool double_destruction_prone_v = std::is_class_v<T>&& std::is_aggregate_v<T> &&
                                                   !std::is_trivially_destructible_v<T>;

#define TYRN_RUNTIME_CHECK_MESSAGE_TYPE(T)                                                                      \
    static_assert(!::runtime::detail::double_destruction_prone_v<T>,                                            \
                  "channel message type is an aggregate with a non-trivial destructor: g++ 12 destroys such a " \
                  "temporary twice inside co_await; give the type a constructor")

}  // namespace runtime::detail
