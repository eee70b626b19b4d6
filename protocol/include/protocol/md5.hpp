#pragma once
// The answer to an MD5 password request, and recognising a stored MD5 password.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "c_strings/c_string.hpp"

namespace protocol {

// Lower-case hex of the MD5 digest of the parts, one after the other: 32
// characters.
std::string md5_hex(std::initializer_list<std::span<const std::byte>> parts);

// "md5" and the hex of MD5(hex(MD5(password ‖ user)) ‖ salt): 35 characters.
std::string md5_password_hash(c_strings::CStr user, c_strings::CStr password, std::span<const std::byte> salt);

// The rest after a leading "md5" (lower case), or nothing.
std::optional<std::string_view> strip_md5_prefix(std::string_view text) noexcept;

}  // namespace protocol
