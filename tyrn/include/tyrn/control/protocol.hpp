#pragma once
// The control protocol's messages: one command per client frame, one reply
// per pooler frame. Shared by the pooler and its control client.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "stats/types.hpp"

namespace tyrn::control {

// Wire index = enumerator value.
enum class ControlCommand : std::uint32_t { Clients = 0, Servers = 1, Quit = 2 };

// "Clients", "Servers" or "Quit".
std::string_view command_name(ControlCommand command);

class ControlReply {
public:
    struct Clients {
        std::vector<stats::ConnectionStats> clients;
        friend bool operator==(const Clients&, const Clients&) = default;
    };
    struct Servers {
        std::vector<stats::ServerState> servers;
        friend bool operator==(const Servers&, const Servers&) = default;
    };
    struct Quit {
        friend bool operator==(const Quit&, const Quit&) = default;
    };

    enum class Kind { Clients, Servers, Quit };
    using Variant = std::variant<Clients, Servers, Quit>;

    template <typename V>
    requires std::is_constructible_v<Variant, V&&> ControlReply(V&& variant)
        : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    // Clients([ConnectionStats { address: A }, ...]), Servers([...]), Quit.
    std::string debug_string() const;

    friend bool operator==(const ControlReply&, const ControlReply&) = default;

private:
    Variant variant_;
};

// Either message, as an encoding error carries it.
using ControlMessage = std::variant<ControlCommand, ControlReply>;

// The printed form of either message.
std::string debug_string(const ControlMessage& message);

}  // namespace tyrn::control

template <>
struct fmt::formatter<tyrn::control::ControlCommand> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(tyrn::control::ControlCommand command, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(tyrn::control::command_name(command), ctx);
    }
};

template <>
struct fmt::formatter<tyrn::control::ControlReply> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const tyrn::control::ControlReply& reply, FormatContext& ctx) const {
        const std::string text = reply.debug_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
