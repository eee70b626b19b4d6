/*
 * Turns each transport error into two texts: a plain sentence for display, and a debug form that
 * shows the variant with its fields and nested cause. Texts that need no fields come from arrays
 * indexed by the active variant's position; the rest are built by visiting the variant. The debug
 * bodies take their leading name from variant_name() or spell it out, and pass causes to the
 * helpers in detail. The code uses the error classes without including their header, so it must
 * come after their declarations, and the bodies are inline because several translation units may
 * include them.
 */
#pragma once
// The inline bodies of kolda/udp/errors.hpp.

#include <string>

#include <fmt/format.h>

#include "errors/text.hpp"

namespace kolda::udp {

namespace detail {

// An operating-system or stream error in a debug form: its text, quoted.
inline std::string io_debug(const errors::IoError& error) {
    return fmt::format("IoError({})", errors::quoted(error.message()));
}
// Separate from io_debug because the two cause types differ; the visitors below choose the helper
// by the variant's source type.
inline std::string wire_debug(const state::wire::WireError& error) {
    return fmt::format("WireError({})", errors::quoted(error.message()));
}

}  // namespace detail

inline std::string InterfaceError::message() const {
    namespace v = interface_error_variants;
    return std::visit(
        errors::Overloaded{
            [](const v::Unknown& e) {
                std::string names;
                for (const std::string& name : e.interfaces) {
                    // The separator goes before every name but the first, so eth0 and lo give two
                    // quoted names with one comma between them, and an empty list leaves the
                    // brackets empty.
                    names += names.empty() ? "" : ", ";
                    names += errors::quoted(name);
                }
                return fmt::format("network interface '{}' not found. present interfaces: [{}]", e.interface, names);
            },
            [](const v::IsDown& e) { return fmt::format("network interface '{}' is down", e.interface); },
            [](const v::NotMulticast& e) {
                return fmt::format("network interface '{}' is not multicast interface", e.interface);
            },
            [](const v::NotFound&) { return std::string("cannot find multicast network interface"); },
            [](const v::V4GroupV6Interface& e) {
                return fmt::format(
                    "ipv4 multicast group defined, but where is no ipv4 address on network interface '{}'",
                    e.interface);
            },
        },
        variant());
}

inline std::string InterfaceError::variant_name() const {
    // Must keep the order of the alternatives in the class's VariantError base, since index()
    // picks the entry: NotFound is fourth there, so index 3 gives "NotFound". A variant inserted
    // in one place only would shift the names after it.
    static constexpr const char* names[] = {"Unknown", "IsDown", "NotMulticast", "NotFound", "V4GroupV6Interface"};
    return names[variant().index()];
}

inline std::string InterfaceError::debug() const {
    namespace v = interface_error_variants;
    return std::visit(errors::Overloaded{
                          [](const v::Unknown& e) {
                              std::string names;
                              for (const std::string& name : e.interfaces) {
                                  names += names.empty() ? "" : ", ";
                                  names += errors::quoted(name);
                              }
                              // Doubled braces are fmt's escape for one literal brace; the square
                              // brackets need none.
                              return fmt::format("Unknown {{ interface: {}, interfaces: [{}] }}",
                                                 errors::quoted(e.interface), names);
                          },
                          [](const v::NotFound&) { return std::string("NotFound"); },
                          [this](const auto& e) {
                              // Reached by IsDown, NotMulticast and V4GroupV6Interface, as an
                              // exact overload wins over the generic one. A new variant without an
                              // `interface` field needs its own overload, or this fails to
                              // compile.
                              return fmt::format("{} {{ interface: {} }}", variant_name(), errors::quoted(e.interface));
                          },
                      },
                      variant());
}

inline std::string UdpConfigError::debug() const {
    if (const auto* io = get_if<udp_config_error_variants::IOError>()) {
        return fmt::format("IOError {{ source: {} }}", detail::io_debug(io->source));
    }
    // The pointer is used unchecked because the class has just two variants, so not IOError means
    // InterfaceError; a third variant would need its own branch before this. The nested debug text
    // gives, for example, InterfaceError { source: NotFound }.
    return fmt::format("InterfaceError {{ source: {} }}",
                       get_if<udp_config_error_variants::InterfaceError>()->source.debug());
}

inline std::string UdpSenderError::message() const {
    // Indexed like the name tables, so the order follows the variant list: SendMMsg is index 5 and
    // gives "sendmmsg error". The cause's own text is left out here and appears only in debug().
    static constexpr const char* texts[] = {
        "udp send buffer is full",       "error while header serialization",      "error while rpc serialization",
        "error while log serialization", "error while sys message serialization", "sendmmsg error",
        "socket::writable error",
    };
    return texts[variant().index()];
}

inline std::string UdpSenderError::variant_name() const {
    static constexpr const char* names[] = {"BufferIsFull",     "HeaderSerialization", "RpcSerialization",
                                            "LogSerialization", "SysSerialization",    "SendMMsg",
                                            "Writable"};
    return names[variant().index()];
}

inline std::string UdpSenderError::debug() const {
    namespace v = udp_sender_error_variants;
    // The two variants holding an IoError need their own overloads, because the generic one passes
    // its source to wire_debug, which takes a WireError. BufferIsFull has no source at all, so it
    // is also listed by name.
    return std::visit(errors::Overloaded{
                          [](const v::BufferIsFull&) { return std::string("BufferIsFull"); },
                          [this](const v::SendMMsg& e) {
                              return fmt::format("{} {{ source: {} }}", variant_name(), detail::io_debug(e.source));
                          },
                          [this](const v::Writable& e) {
                              return fmt::format("{} {{ source: {} }}", variant_name(), detail::io_debug(e.source));
                          },
                          [this](const auto& e) {
                              return fmt::format("{} {{ source: {} }}", variant_name(), detail::wire_debug(e.source));
                          },
                      },
                      variant());
}

inline std::string UdpReceiverError::message() const {
    static constexpr const char* texts[] = {
        "error while header deserialization",
        "error while rpc deserialization",
        "readable error",
        "recvmmsg error",
    };
    return texts[variant().index()];
}

inline std::string UdpReceiverError::variant_name() const {
    // Same order as the texts in message() and as the variant list; all three change together.
    static constexpr const char* names[] = {"HeaderDeserialization", "RpcDeserialization", "Readable", "RecvMMsg"};
    return names[variant().index()];
}

inline std::string UdpReceiverError::debug() const {
    namespace v = udp_receiver_error_variants;
    return std::visit(errors::Overloaded{
                          [this](const v::Readable& e) {
                              return fmt::format("{} {{ source: {} }}", variant_name(), detail::io_debug(e.source));
                          },
                          [this](const v::RecvMMsg& e) {
                              return fmt::format("{} {{ source: {} }}", variant_name(), detail::io_debug(e.source));
                          },
                          [this](const auto& e) {
                              // Serves both deserialization variants, whose source is a WireError.
                              return fmt::format("{} {{ source: {} }}", variant_name(), detail::wire_debug(e.source));
                          },
                      },
                      variant());
}

}  // namespace kolda::udp
