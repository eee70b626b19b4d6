#pragma once
// The metrics collector's Unix-domain socket address: a filesystem path or,
// written with a leading "@", a name in the abstract namespace.

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace ipc_spsc {

class DomainSocketAddress {
public:
    bool is_abstract() const noexcept { return length_ > sizeof(sa_family_t) && address_.sun_path[0] == '\0'; }
    // The path, or the abstract name without its leading zero byte.
    std::string_view name() const noexcept;

    // The socket address and its used length, as connect() takes them.
    const sockaddr_un& sockaddr() const noexcept { return address_; }
    socklen_t length() const noexcept { return length_; }

    // The path, or "@" and the abstract name; invalid UTF-8 shown as U+FFFD.
    std::string to_string() const;

    friend bool operator==(const DomainSocketAddress& a, const DomainSocketAddress& b) noexcept;

private:
    friend class DomainSocketAddressBuilder;

    // Made only by parse_domain_socket_address.
    DomainSocketAddress() = default;

    sockaddr_un address_{};
    socklen_t length_ = 0;
};

class AddressParseError final : public errors::Error {
public:
    enum class Kind { Empty, LowLevel };

    static AddressParseError empty() { return AddressParseError(Kind::Empty, std::nullopt); }
    // The platform refused the address; `cause` says why.
    static AddressParseError low_level(errors::IoError cause) { return AddressParseError(Kind::LowLevel, cause); }

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const errors::Error* source() const noexcept override { return cause_ ? &*cause_ : nullptr; }

private:
    AddressParseError(Kind kind, std::optional<errors::IoError> cause) : kind_(kind), cause_(std::move(cause)) {}

    Kind kind_;
    std::optional<errors::IoError> cause_;
};

// "@name" (name at most 107 bytes) or a path (at most 108 bytes, no zero
// byte). Does no I/O.
errors::Result<DomainSocketAddress, AddressParseError> parse_domain_socket_address(std::string_view text);

}  // namespace ipc_spsc

template <>
struct fmt::formatter<ipc_spsc::DomainSocketAddress> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const ipc_spsc::DomainSocketAddress& address, FormatContext& ctx) const {
        const std::string text = address.to_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
