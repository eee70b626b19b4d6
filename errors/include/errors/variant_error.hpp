#pragma once
// An error enumeration held as a std::variant of one struct per named
// variant. `VariantError` gives such an error its kind, its variant and its
// cause once; a concrete error adds only its alternatives, its `Kind` enum
// (in the order of the alternatives) and its `message()`.
//
// An alternative with a cause holds it in a member `source`, of an error type
// or a std::optional of one.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.hpp"

namespace errors {

namespace detail {

template <typename T>
struct IsOptionalError : std::false_type {};
template <typename T>
struct IsOptionalError<std::optional<T>> : std::is_base_of<Error, T> {};

}  // namespace detail

// The cause held by one alternative, or null when it has none.
template <typename Alternative>
const Error* alternative_source(const Alternative& alternative) noexcept {
    if constexpr (requires { alternative.source; }) {
        using Source = std::remove_cvref_t<decltype(alternative.source)>;
        if constexpr (std::is_base_of_v<Error, Source>) {
            return &alternative.source;
        } else if constexpr (detail::IsOptionalError<Source>::value) {
            return alternative.source ? &*alternative.source : nullptr;
        } else {
            return nullptr;
        }
    } else {
        return nullptr;
    }
}

// The cause held by the alternative a variant holds, or null.
template <typename... Alternatives>
const Error* variant_source(const std::variant<Alternatives...>& variant) noexcept {
    return std::visit([](const auto& alternative) { return alternative_source(alternative); }, variant);
}

// Lambdas joined into one visitor for std::visit, e.g. for a `message()`.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

template <typename KindEnum, typename... Alternatives>
requires std::is_enum_v<KindEnum>
class VariantError : public Error {
public:
    using Kind = KindEnum;
    using Variant = std::variant<Alternatives...>;

    // Implicit from any alternative, so that it converts straight to a Result's error.
    template <typename Alternative>
    requires std::is_constructible_v<Variant, Alternative&&> VariantError(
        Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant_(std::forward<Alternative>(alternative)) {}

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename Alternative>
    const Alternative* get_if() const noexcept {
        return std::get_if<Alternative>(&variant_);
    }

    const Error* source() const noexcept override { return variant_source(variant_); }

private:
    Variant variant_;
};

}  // namespace errors
