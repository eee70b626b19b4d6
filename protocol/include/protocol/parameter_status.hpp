#pragma once
// Parsing a server's ParameterStatus body into views of its name and value,
// each with its NUL.

#include <cstddef>
#include <span>
#include <string>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"
#include "errors/variant_error.hpp"

namespace protocol {

struct ParameterStatus {
    c_strings::CStr name;
    c_strings::CStr value;
};

namespace parameter_status {

// The variants of `ParseError`, named again inside it.
namespace parse_error_variants {

struct UnterminatedParameterName {};
struct UnterminatedParameterValue {
    c_strings::CString name;
};

// In the order of the variants.
enum class Kind { UnterminatedParameterName, UnterminatedParameterValue };

}  // namespace parse_error_variants

class ParseError final
    : public errors::VariantError<parse_error_variants::Kind, parse_error_variants::UnterminatedParameterName,
                                  parse_error_variants::UnterminatedParameterValue> {
public:
    using UnterminatedParameterName = parse_error_variants::UnterminatedParameterName;
    using UnterminatedParameterValue = parse_error_variants::UnterminatedParameterValue;
    using VariantError::VariantError;

    std::string message() const override;
};

}  // namespace parameter_status

// Bytes after the value are ignored.
errors::Result<ParameterStatus, parameter_status::ParseError> parse_parameter_status(std::span<const std::byte> body);

}  // namespace protocol
