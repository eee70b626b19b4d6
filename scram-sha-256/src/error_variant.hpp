#pragma once
// Errors here are a std::variant of one struct per named variant; a variant
// with a cause holds it in its member `source`.

#include <variant>

#include "errors/error.hpp"

namespace scram_sha_256::detail {

template <typename Variant>
const errors::Error* variant_source(const Variant& variant) noexcept {
    return std::visit(
        [](const auto& alternative) -> const errors::Error* {
            if constexpr (requires { alternative.source; }) {
                return &alternative.source;
            } else {
                return nullptr;
            }
        },
        variant);
}

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace scram_sha_256::detail
