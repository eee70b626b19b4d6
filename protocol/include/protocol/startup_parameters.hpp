#pragma once
// Walking the (name, value) pairs of a StartupMessage, the part after its
// 8-byte header. The list must end with its terminating NUL.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"

namespace protocol {

struct StartupParameter {
    c_strings::CStr name;
    c_strings::CStr value;
};

class UnexpectedEnd final : public errors::Error {
public:
    std::string message() const override { return "Buffer ended before all the options were consumed."; }
    std::string debug_text() const { return "UnexpectedEnd"; }
};

class StartupParameters {
public:
    explicit StartupParameters(std::span<const std::byte> parameters) noexcept : rest_(parameters) {}

    // The next pair, nothing once the terminator is reached (then always
    // nothing), or UnexpectedEnd when the bytes end first (then again on
    // every further call).
    errors::Result<std::optional<StartupParameter>, UnexpectedEnd> next() noexcept;

private:
    std::span<const std::byte> rest_;
    bool ended_ = false;
};

inline StartupParameters scan_startup_parameters(std::span<const std::byte> parameters) noexcept {
    return StartupParameters(parameters);
}

}  // namespace protocol
