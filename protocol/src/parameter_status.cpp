/*
 * Splits a parameter status body into two zero-terminated strings laid end to end, a name and a
 * value, and words the error for a missing terminator.
 */
#include "protocol/parameter_status.hpp"

#include <fmt/format.h>

#include "c_strings/byte_text.hpp"
#include "parse_support.hpp"

namespace protocol {

namespace parameter_status {

std::string ParseError::message() const {
    if (const auto* e = get_if<UnterminatedParameterValue>()) {
        return fmt::format("Can't find a terminating (zero) character for the parameter {} value",
                           c_strings::quoted_escaped(e->name.bytes()));
    }
    return "Can't find a terminating (zero) character for the parameter name";
}

}  // namespace parameter_status

errors::Result<ParameterStatus, parameter_status::ParseError> parse_parameter_status(std::span<const std::byte> body) {
    const auto name = detail::leading_c_string(body);
    if (!name) {
        return std::unexpected(parameter_status::ParseError::UnterminatedParameterName{});
    }
    // The value starts right after the name's NUL: for "a\0b\0" the name takes 2 bytes, so the
    // value is read from offset 2.
    const auto value = detail::leading_c_string(body.subspan(name->size_with_nul()));
    if (!value) {
        // The name travels with the error so that message() can quote it.
        return std::unexpected(parameter_status::ParseError::UnterminatedParameterValue{c_strings::CString(*name)});
    }
    return ParameterStatus{*name, *value};
}

}  // namespace protocol
