#pragma once
// The UDP transport's errors: setting up a multicast socket
// (`UdpConfigError`, with the interface lookup's `InterfaceError`), sending
// (`UdpSenderError`) and receiving (`UdpReceiverError`). Header-only, so
// that the consensus state's errors can carry them as causes without
// linking the transport.
//
// Besides its display text (`message()`) each offers `description()` ("the
// type :: the variant") and `debug()` (the variant with its fields).

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "errors/io_error.hpp"
#include "errors/text.hpp"
#include "errors/variant_error.hpp"
#include "kolda/state/wire.hpp"

namespace kolda::udp {

namespace interface_error_variants {
struct Unknown {
    std::string interface;                // the configured name
    std::vector<std::string> interfaces;  // the names present, in enumeration order
};
struct IsDown {
    std::string interface;
};
struct NotMulticast {
    std::string interface;
};
struct NotFound {};
struct V4GroupV6Interface {
    std::string interface;
};
enum class Kind { Unknown, IsDown, NotMulticast, NotFound, V4GroupV6Interface };
}  // namespace interface_error_variants

// Finding the network interface on which the group is joined; no cause.
class InterfaceError final
    : public errors::VariantError<interface_error_variants::Kind, interface_error_variants::Unknown,
                                  interface_error_variants::IsDown, interface_error_variants::NotMulticast,
                                  interface_error_variants::NotFound, interface_error_variants::V4GroupV6Interface> {
public:
    using VariantError::VariantError;
    std::string message() const override;
    std::string variant_name() const;
    std::string description() const { return "Error :: " + variant_name(); }
    std::string debug() const;
};

namespace udp_config_error_variants {
struct IOError {
    errors::IoError source;
};
struct InterfaceError {
    kolda::udp::InterfaceError source;
};
enum class Kind { IOError, InterfaceError };
}  // namespace udp_config_error_variants

// Making a consensus socket, or leaving its group.
class UdpConfigError final
    : public errors::VariantError<udp_config_error_variants::Kind, udp_config_error_variants::IOError,
                                  udp_config_error_variants::InterfaceError> {
public:
    using VariantError::VariantError;
    std::string message() const override { return kind() == Kind::IOError ? "io error" : "network interface error"; }
    std::string variant_name() const { return kind() == Kind::IOError ? "IOError" : "InterfaceError"; }
    std::string description() const { return "ConfigError :: " + variant_name(); }
    std::string debug() const;
};

namespace udp_sender_error_variants {
struct BufferIsFull {};
struct HeaderSerialization {
    state::wire::WireError source;
};
struct RpcSerialization {
    state::wire::WireError source;
};
struct LogSerialization {
    state::wire::WireError source;
};
struct SysSerialization {
    state::wire::WireError source;
};
struct SendMMsg {
    errors::IoError source;
};
struct Writable {
    errors::IoError source;
};
enum class Kind {
    BufferIsFull,
    HeaderSerialization,
    RpcSerialization,
    LogSerialization,
    SysSerialization,
    SendMMsg,
    Writable
};
}  // namespace udp_sender_error_variants

class UdpSenderError final
    : public errors::VariantError<
          udp_sender_error_variants::Kind, udp_sender_error_variants::BufferIsFull,
          udp_sender_error_variants::HeaderSerialization, udp_sender_error_variants::RpcSerialization,
          udp_sender_error_variants::LogSerialization, udp_sender_error_variants::SysSerialization,
          udp_sender_error_variants::SendMMsg, udp_sender_error_variants::Writable> {
public:
    using VariantError::VariantError;
    std::string message() const override;
    std::string variant_name() const;
    std::string description() const { return "UdpSenderError :: " + variant_name(); }
    std::string debug() const;
};

namespace udp_receiver_error_variants {
struct HeaderDeserialization {
    state::wire::WireError source;
};
struct RpcDeserialization {
    state::wire::WireError source;
};
struct Readable {
    errors::IoError source;
};
struct RecvMMsg {
    errors::IoError source;
};
enum class Kind { HeaderDeserialization, RpcDeserialization, Readable, RecvMMsg };
}  // namespace udp_receiver_error_variants

class UdpReceiverError final
    : public errors::VariantError<udp_receiver_error_variants::Kind, udp_receiver_error_variants::HeaderDeserialization,
                                  udp_receiver_error_variants::RpcDeserialization,
                                  udp_receiver_error_variants::Readable, udp_receiver_error_variants::RecvMMsg> {
public:
    using VariantError::VariantError;
    std::string message() const override;
    std::string variant_name() const;
    std::string description() const { return "UdpReceiverError :: " + variant_name(); }
    std::string debug() const;
};

}  // namespace kolda::udp

#include "kolda/udp/impl/errors_impl.hpp"
