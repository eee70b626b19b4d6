#pragma once
// What the statistics keep about clients and backends, as the control
// protocol carries them. Plain values: the control client links these
// without the statistics actor.

#include <string>
#include <variant>

#include <fmt/format.h>

#include "connection/address.hpp"

namespace stats {

// One connected client: its peer address.
struct ConnectionStats {
    connection::ConnectionAddress address;

    // ConnectionStats { address: 127.0.0.1:5432 }
    std::string debug_string() const;

    friend bool operator==(const ConnectionStats&, const ConnectionStats&) = default;
};

// One backend connection. Variants in wire order: Establishing, Error,
// Waiting (idle in the pool), Active (handed to a relay).
class ServerState {
public:
    struct Establishing {
        connection::ConnectionAddress address;
        friend bool operator==(const Establishing&, const Establishing&) = default;
    };
    struct Error {
        connection::ConnectionAddress address;
        std::string text;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Waiting {
        ConnectionStats stats;
        friend bool operator==(const Waiting&, const Waiting&) = default;
    };
    struct Active {
        ConnectionStats stats;
        friend bool operator==(const Active&, const Active&) = default;
    };

    enum class Kind { Establishing, Error, Waiting, Active };
    using Variant = std::variant<Establishing, Error, Waiting, Active>;

    static ServerState establishing(connection::ConnectionAddress address);
    static ServerState error(connection::ConnectionAddress address, std::string text);
    static ServerState waiting(connection::ConnectionAddress address);
    static ServerState active(connection::ConnectionAddress address);

    template <typename V>
    requires std::is_constructible_v<Variant, V&&> ServerState(V&& variant)
        : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }
    // The backend's address, whatever the state.
    const connection::ConnectionAddress& address() const noexcept;

    // Establishing(A), Error(A, "text"), Waiting(ConnectionStats { address: A }), Active(...).
    std::string debug_string() const;

    friend bool operator==(const ServerState&, const ServerState&) = default;

private:
    Variant variant_;
};

// A text in double quotes, with backslash escapes for quotes, backslashes
// and control characters.
std::string quoted(std::string_view text);

}  // namespace stats

template <>
struct fmt::formatter<stats::ConnectionStats> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const stats::ConnectionStats& value, FormatContext& ctx) const {
        const std::string text = value.debug_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<stats::ServerState> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const stats::ServerState& value, FormatContext& ctx) const {
        const std::string text = value.debug_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
