#pragma once
// Parsing a server's ParameterStatus body into views of its name and value,
// each with its NUL.

#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"

namespace protocol {

struct ParameterStatus {
    c_strings::CStr name;
    c_strings::CStr value;
};

namespace parameter_status {

class ParseError final : public errors::Error {
public:
    struct UnterminatedParameterName {};
    struct UnterminatedParameterValue {
        c_strings::CString name;
    };

    // In the order of the variants.
    enum class Kind { UnterminatedParameterName, UnterminatedParameterValue };
    using Variant = std::variant<UnterminatedParameterName, UnterminatedParameterValue>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    ParseError(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;

private:
    Variant variant_;
};

}  // namespace parameter_status

// Bytes after the value are ignored.
errors::Result<ParameterStatus, parameter_status::ParseError> parse_parameter_status(std::span<const std::byte> body);

}  // namespace protocol
