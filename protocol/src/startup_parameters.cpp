/*
 * Reads startup parameters one name and value pair per call, until an empty name ends the list and
 * sets ended_, after which further calls return no value.
 */
#include "protocol/startup_parameters.hpp"

#include "parse_support.hpp"

namespace protocol {

errors::Result<std::optional<StartupParameter>, UnexpectedEnd> StartupParameters::next() noexcept {
    if (ended_) {
        return std::nullopt;
    }
    if (rest_.empty()) {
        return std::unexpected(UnexpectedEnd{});
    }
    const auto name = detail::leading_c_string(rest_);
    if (!name) {
        return std::unexpected(UnexpectedEnd{});
    }
    if (name->size_with_nul() == 1) {
        ended_ = true;
        return std::nullopt;
    }
    const auto value = detail::leading_c_string(rest_.subspan(name->size_with_nul()));
    if (!value) {
        return std::unexpected(UnexpectedEnd{});
    }
    // `rest_` moves only once both strings are found, so repeating a failed call gives the same
    // error.
    rest_ = rest_.subspan(name->size_with_nul() + value->size_with_nul());
    return StartupParameter{*name, *value};
}

}  // namespace protocol
