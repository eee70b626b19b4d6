/*
 * Converts control messages to and from a binary form in which a variant is a 32-bit index, a list
 * starts with a 64-bit count, and fields follow in a fixed order. The sizing, writing and reading
 * functions describe the same layout three times, so a change to one must be made in the others.
 * Writing returns no result, so an address that cannot be encoded is refused while sizing. Reading
 * stops at the first fault and returns it, with the faults of the underlying reader translated
 * into WireError.
 */
#include "tyrn/control/wire.hpp"

#include <array>

#include <fmt/format.h>

#include "errors/text.hpp"

namespace tyrn::control {

namespace {

// These counts are exclusive upper bounds for the indexes read from the wire. Those for states,
// commands and replies must match their enums, because an accepted index is cast straight to the
// enumerator.
constexpr std::uint32_t address_variants = 2;
constexpr std::uint32_t socket_address_kinds = 2;
constexpr std::uint32_t server_state_variants = 4;
constexpr std::uint32_t command_variants = 3;
constexpr std::uint32_t reply_variants = 3;

bool is_utf8(std::string_view text) { return !errors::first_invalid_utf8(text).has_value(); }

// The control protocol's words for a fault of the encoding; a writer that
// grows never reports one.
WireError in_words(const fixed_wire::Fault& fault) {
    switch (fault.kind) {
        case fixed_wire::Fault::Kind::InvalidVariant: return WireError::invalid_variant(fault.index, fault.count);
        case fixed_wire::Fault::Kind::InvalidUtf8: return WireError::invalid_utf8();
        case fixed_wire::Fault::Kind::UnexpectedEnd:
        case fixed_wire::Fault::Kind::SlotFull: break;
    }
    return WireError::unexpected_end();
}

// Passes a value through unchanged and turns a fault into a WireError by way of in_words, so the
// reader methods below need no error handling of their own.
template <typename T>
errors::Result<T, WireError> named(fixed_wire::Result<T> result) {
    return fixed_wire::named(std::move(result), in_words);
}

}  // namespace

WireError WireError::unexpected_end() { return WireError(Kind::UnexpectedEnd, "unexpected end of data"); }

// Index 5 with a count of 3 reads: integer `5`, expected variant index 0 <= i < 3. The count is
// the first value that is not allowed.
WireError WireError::invalid_variant(std::uint32_t index, std::uint32_t count) {
    return WireError(Kind::InvalidVariant,
                     fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count));
}

WireError WireError::invalid_option(std::uint8_t tag) {
    return WireError(Kind::InvalidOption,
                     fmt::format("invalid value: integer `{}`, expected an option tag 0 or 1", tag));
}

WireError WireError::invalid_utf8() { return WireError(Kind::InvalidUtf8, "invalid UTF-8 in string"); }

WireError WireError::address_too_long(const connection::TooLong& error) {
    return WireError(Kind::AddressTooLong, error.message());
}

WireError WireError::frame_too_large(std::uint64_t length, std::uint64_t limit) {
    return WireError(Kind::FrameTooLarge,
                     fmt::format("frame of {} bytes exceeds the limit of {} bytes", length, limit));
}

void WireWriter::u8(std::uint8_t value) { (void)out_.u8(value); }
void WireWriter::u16(std::uint16_t value) { (void)out_.u16(value); }
void WireWriter::u32(std::uint32_t value) { (void)out_.u32(value); }
void WireWriter::u64(std::uint64_t value) { (void)out_.u64(value); }
void WireWriter::bytes(std::span<const std::uint8_t> bytes) { (void)out_.bytes(bytes); }
void WireWriter::string(std::string_view text) { (void)out_.text(text); }

errors::Result<std::uint8_t, WireError> WireReader::u8() { return named(in_.u8()); }
errors::Result<std::uint16_t, WireError> WireReader::u16() { return named(in_.u16()); }
errors::Result<std::uint32_t, WireError> WireReader::u32() { return named(in_.u32()); }
errors::Result<std::uint64_t, WireError> WireReader::u64() { return named(in_.u64()); }

// The span owns no bytes, so a caller that keeps them must copy them, as decode_connection_address
// does into its arrays.
errors::Result<std::span<const std::uint8_t>, WireError> WireReader::bytes(std::size_t count) {
    return named(in_.bytes(count));
}

errors::Result<std::string, WireError> WireReader::string() {
    auto text = named(in_.text());
    if (!text) {
        return std::unexpected(text.error());
    }
    // Makes an owned string, so the result does not depend on the input buffer staying alive.
    return std::string(*text);
}

errors::Result<std::uint32_t, WireError> WireReader::variant_index(std::uint32_t count) {
    return named(in_.variant_index(count));
}

errors::Result<std::uint64_t, WireError> WireReader::count(std::size_t min_element_size) {
    return named(in_.count(min_element_size));
}

// Sizes.

errors::Result<std::uint64_t, WireError> encoded_size(const connection::ConnectionAddress& address) {
    if (const auto* tcp = address.as_tcp()) {
        // 4 bytes for the address form, 4 for the IP kind, the octets and 2 for the port: 4 + 4 +
        // 4 + 2 = 14 for IPv4, 4 + 4 + 16 + 2 = 26 for IPv6.
        return tcp->is_v4() ? 14 : 26;
    }
    const auto path = address.as_unix()->path();
    if (!path) {
        // An unnamed Unix address is the 4-byte form and a 1-byte option tag of 0.
        return 5;
    }
    // A path is arbitrary bytes to the system but a UTF-8 string on the wire. The check belongs
    // here because the encode functions have no way to report it.
    if (!is_utf8(*path)) {
        return std::unexpected(WireError::invalid_utf8());
    }
    // 4 for the form, 1 for the option tag and 8 for the string length, then the path itself: a
    // path of 10 bytes takes 23.
    return 13 + path->size();
}

errors::Result<std::uint64_t, WireError> encoded_size(const stats::ServerState& state) {
    auto address = encoded_size(state.address());
    if (!address) {
        return address;
    }
    // 4 for the kind index, then the address. An error adds an 8-byte length and its text, so one
    // with an IPv4 address and 7 bytes of text takes 4 + 14 + 8 + 7 = 33.
    std::uint64_t size = 4 + *address;
    if (const auto* error = state.get_if<stats::ServerState::Error>()) {
        size += 8 + error->text.size();
    }
    return size;
}

errors::Result<std::uint64_t, WireError> encoded_size(const ControlMessage& message) {
    if (std::holds_alternative<ControlCommand>(message)) {
        return 4;
    }
    const auto& reply = std::get<ControlReply>(message);
    // 4 for the reply index and 8 for the element count; two IPv4 clients make 12 + 2 * 14 = 40.
    std::uint64_t size = 12;
    if (const auto* clients = reply.get_if<ControlReply::Clients>()) {
        for (const auto& client : clients->clients) {
            // Sizing the address alone is enough, because a ConnectionStats is written as just its
            // address.
            auto one = encoded_size(client.address);
            if (!one) {
                return one;
            }
            size += *one;
        }
    } else if (const auto* servers = reply.get_if<ControlReply::Servers>()) {
        for (const auto& server : servers->servers) {
            auto one = encoded_size(server);
            if (!one) {
                return one;
            }
            size += *one;
        }
    } else {
        // Quit carries no list and so no count, which leaves only the index.
        size = 4;
    }
    return size;
}

// Writers.

void encode(WireWriter& out, const connection::ConnectionAddress& address) {
    // The decoder takes 0 as TCP and 1 as Unix, so the order of the address alternatives is part
    // of the wire format.
    out.u32(static_cast<std::uint32_t>(address.index()));
    if (const auto* tcp = address.as_tcp()) {
        out.u32(tcp->is_v4() ? 0 : 1);
        // No length goes before the octets: the kind just written tells the reader whether to take
        // 4 or 16.
        out.bytes(tcp->octets());
        out.u16(tcp->port());
        return;
    }
    const auto path = address.as_unix()->path();
    if (!path) {
        out.u8(0);
        return;
    }
    out.u8(1);
    out.string(*path);
}

void encode(WireWriter& out, const stats::ConnectionStats& stats) { encode(out, stats.address); }

void encode(WireWriter& out, const stats::ServerState& state) {
    // The enumerator's number itself goes on the wire, so reordering the kinds would change what a
    // peer reads. The same holds for commands and replies.
    out.u32(static_cast<std::uint32_t>(state.kind()));
    encode(out, state.address());
    if (const auto* error = state.get_if<stats::ServerState::Error>()) {
        out.string(error->text);
    }
}

void encode(WireWriter& out, ControlCommand command) { out.u32(static_cast<std::uint32_t>(command)); }

void encode(WireWriter& out, const ControlReply& reply) {
    out.u32(static_cast<std::uint32_t>(reply.kind()));
    if (const auto* clients = reply.get_if<ControlReply::Clients>()) {
        // The count precedes the elements, since the reader needs it to know where the list ends.
        out.u64(clients->clients.size());
        for (const auto& client : clients->clients) {
            encode(out, client);
        }
    } else if (const auto* servers = reply.get_if<ControlReply::Servers>()) {
        out.u64(servers->servers.size());
        for (const auto& server : servers->servers) {
            encode(out, server);
        }
    }
}

// Readers.

errors::Result<connection::ConnectionAddress, WireError> decode_connection_address(WireReader& in) {
    auto form = in.variant_index(address_variants);
    if (!form) {
        return std::unexpected(form.error());
    }
    if (*form == 0) {
        auto kind = in.variant_index(socket_address_kinds);
        if (!kind) {
            return std::unexpected(kind.error());
        }
        if (*kind == 0) {
            auto octets = in.bytes(4);
            if (!octets) {
                return std::unexpected(octets.error());
            }
            std::array<std::uint8_t, 4> v4{};
            // The array has the same size as the read above, so the copy fills it exactly.
            std::copy(octets->begin(), octets->end(), v4.begin());
            auto port = in.u16();
            if (!port) {
                return std::unexpected(port.error());
            }
            return connection::ConnectionAddress(connection::IpSocketAddress::v4(v4, *port));
        }
        auto octets = in.bytes(16);
        if (!octets) {
            return std::unexpected(octets.error());
        }
        std::array<std::uint8_t, 16> v6{};
        std::copy(octets->begin(), octets->end(), v6.begin());
        auto port = in.u16();
        if (!port) {
            return std::unexpected(port.error());
        }
        return connection::ConnectionAddress(connection::IpSocketAddress::v6(v6, *port));
    }
    // What remains is the Unix form, whose path is optional: tag 0 means unnamed, 1 means a path
    // follows, and another value is a fault.
    auto tag = in.u8();
    if (!tag) {
        return std::unexpected(tag.error());
    }
    if (*tag == 0) {
        return connection::ConnectionAddress(connection::UnixAddress());
    }
    if (*tag != 1) {
        return std::unexpected(WireError::invalid_option(*tag));
    }
    auto path = in.string();
    if (!path) {
        return std::unexpected(path.error());
    }
    // A well-formed string can still fail here, because a Unix socket address has room for a path
    // of limited length only.
    auto address = connection::uds_address_from_path(*path);
    if (!address) {
        return std::unexpected(WireError::address_too_long(address.error()));
    }
    return connection::ConnectionAddress(std::move(*address));
}

errors::Result<stats::ConnectionStats, WireError> decode_connection_stats(WireReader& in) {
    auto address = decode_connection_address(in);
    if (!address) {
        return std::unexpected(address.error());
    }
    return stats::ConnectionStats{std::move(*address)};
}

errors::Result<stats::ServerState, WireError> decode_server_state(WireReader& in) {
    auto index = in.variant_index(server_state_variants);
    if (!index) {
        return std::unexpected(index.error());
    }
    // Read before the kinds are told apart, because all four carry an address in the same place,
    // ahead of any error text.
    auto address = decode_connection_address(in);
    if (!address) {
        return std::unexpected(address.error());
    }
    switch (static_cast<stats::ServerState::Kind>(*index)) {
        case stats::ServerState::Kind::Establishing: return stats::ServerState::establishing(std::move(*address));
        case stats::ServerState::Kind::Error: {
            auto text = in.string();
            if (!text) {
                return std::unexpected(text.error());
            }
            return stats::ServerState::error(std::move(*address), std::move(*text));
        }
        case stats::ServerState::Kind::Waiting: return stats::ServerState::waiting(std::move(*address));
        // Active shares the return after the switch, so the function returns a value on every
        // path.
        case stats::ServerState::Kind::Active: break;
    }
    return stats::ServerState::active(std::move(*address));
}

errors::Result<ControlCommand, WireError> decode_command(WireReader& in) {
    auto index = in.variant_index(command_variants);
    if (!index) {
        return std::unexpected(index.error());
    }
    // The cast relies on variant_index having refused anything from 3 up, which leaves exactly the
    // three commands.
    return static_cast<ControlCommand>(*index);
}

namespace {
// Reads a count and then that many elements with the given decoder. The first faulty element ends
// the read, and the elements already decoded are dropped with the vector.
template <typename T, typename Decode>
errors::Result<std::vector<T>, WireError> decode_sequence(WireReader& in, Decode decode) {
    // Each element takes at least 5 bytes: a count beyond what follows is
    // refused before anything is reserved.
    auto count = in.count(1);
    if (!count) {
        return std::unexpected(count.error());
    }
    std::vector<T> items;
    items.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t k = 0; k < *count; ++k) {
        auto item = decode(in);
        if (!item) {
            return std::unexpected(item.error());
        }
        items.push_back(std::move(*item));
    }
    return items;
}
}  // namespace

// Reads the index, then the list if that kind has one. Bytes after the reply stay in the reader
// for the caller to deal with.
errors::Result<ControlReply, WireError> decode_reply(WireReader& in) {
    auto index = in.variant_index(reply_variants);
    if (!index) {
        return std::unexpected(index.error());
    }
    switch (static_cast<ControlReply::Kind>(*index)) {
        case ControlReply::Kind::Clients: {
            auto clients = decode_sequence<stats::ConnectionStats>(in, decode_connection_stats);
            if (!clients) {
                return std::unexpected(clients.error());
            }
            return ControlReply(ControlReply::Clients{std::move(*clients)});
        }
        case ControlReply::Kind::Servers: {
            auto servers = decode_sequence<stats::ServerState>(in, decode_server_state);
            if (!servers) {
                return std::unexpected(servers.error());
            }
            return ControlReply(ControlReply::Servers{std::move(*servers)});
        }
        case ControlReply::Kind::Quit: break;
    }
    return ControlReply(ControlReply::Quit{});
}

}  // namespace tyrn::control
