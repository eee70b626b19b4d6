#pragma once
// Shows an error together with every cause under it:
//   <error>
//   Caused by:
//     -> <cause>
//     -> <cause of the cause>

#include <string>

#include <fmt/format.h>

#include "errors/error.hpp"

namespace errors {

struct ErrorChain {
    const Error& error;
};

std::string chain_text(const Error& error);

}  // namespace errors

template <>
struct fmt::formatter<errors::ErrorChain> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const errors::ErrorChain& chain, FormatContext& ctx) const {
        const std::string text = errors::chain_text(chain.error);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
