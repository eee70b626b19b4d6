#pragma once
// Included ahead of every source of the fuzzing build (clang 16 against
// libstdc++ 12): what clang 16 lacks of C++20 for these sources.
#include "errors/variant_error.hpp"

namespace errors {

// clang 16 does not deduce an aggregate's template arguments from its
// initialisers (clang 17 does).
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace errors
