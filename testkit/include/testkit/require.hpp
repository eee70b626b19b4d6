#pragma once
// Test set-up that cannot go on without a value: unwraps a result or throws
// with the error's whole chain, which GoogleTest reports as the failure.

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "errors/error.hpp"
#include "errors/error_chain.hpp"

namespace testkit {

template <typename T, typename E>
T require(errors::Result<T, E> result) {
    if (!result) {
        throw std::runtime_error(errors::chain_text(result.error()));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

}  // namespace testkit
