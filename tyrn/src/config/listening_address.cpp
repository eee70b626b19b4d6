/*
 * Turns one configuration value into a listening address. A plain string is taken as a TCP
 * address, while a mapping names the protocol in its key and carries the address text as its
 * value. The text is only checked to be a string, and what goes wrong is returned as an error
 * marked with a place in the document.
 */
#include "tyrn/config/listening_address.hpp"

#include <array>

#include <fmt/format.h>

#include "config_reader/forms.hpp"

namespace tyrn::config {

using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

constexpr std::string_view expecting = "Either a string or an enum with Tcp(string)/Uds(path) entries";
constexpr std::array<std::string_view, 3> tcp_names{"tcp", "Tcp", "TCP"};
constexpr std::array<std::string_view, 6> uds_names{"uds", "Uds", "UDS", "unix", "Unix", "UNIX"};

bool is_one_of(std::string_view name, auto names) {
    for (const std::string_view candidate : names) {
        if (candidate == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

ReadResult<ListeningAddress> read_listening_address(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::String: return TcpListen{value.as_string()};
        case Value::Kind::Mapping: {
            const auto& entries = value.entries();
            if (entries.empty()) {
                return std::unexpected(ReaderError::custom("No protocol provided", value.mark()));
            }
            const config_reader::Entry& first = entries.front();
            auto name = config_reader::read_string(first.key);
            if (!name) {
                return std::unexpected(name.error());
            }
            // Only the listed spellings match, so `tcp`, `Tcp` and `TCP` pass but `tCP` is
            // reported as unknown.
            const bool tcp = is_one_of(*name, tcp_names);
            if (!tcp && !is_one_of(*name, uds_names)) {
                return std::unexpected(
                    ReaderError::custom(fmt::format("Unknown protocol '{}'", *name), first.key.mark()));
            }
            auto text = config_reader::read_string(first.value);
            if (!text) {
                return std::unexpected(text.error());
            }
            // Counted last, so a fault in the first entry is reported before a surplus one. With
            // `tcp: a` and `uds: b` the error points at the `uds` key.
            if (entries.size() > 1) {
                return std::unexpected(
                    ReaderError::custom("Only one address must be provided, either TCP or UDS", entries[1].key.mark()));
            }
            if (tcp) {
                return TcpListen{std::move(*text)};
            }
            return UdsListen{std::move(*text)};
        }
        case Value::Kind::Tagged:
            // Tags are never accepted: the two known ones get a type error that tells the accepted
            // forms, the others an unknown variant error.
            if (value.tag() == "Tcp" || value.tag() == "Uds") {
                return std::unexpected(ReaderError::invalid_type(value, expecting));
            }
            return std::unexpected(ReaderError::unknown_variant(value.tag(), {"Tcp", "Uds"}, value.mark()));
        default: return std::unexpected(ReaderError::invalid_type(value, expecting));
    }
}

}  // namespace tyrn::config
