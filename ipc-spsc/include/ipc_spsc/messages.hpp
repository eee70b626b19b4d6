#pragma once
// The messages of the collector socket protocol (version 2) and their bodies
// in the fixed-width binary encoding: little-endian integers, text as a u64
// byte count and the bytes, an enumeration as a u32 variant index and its
// fields. A frame is a 4-byte big-endian body length, then the body.
//
//   Hello { version: 2 }         producer -> collector, first
//   Reply (WrongVersion | QueueCreated)   collector -> producer, once
//   Meta { name, id }            producer -> collector, one per metric name

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.hpp"

namespace ipc_spsc {

inline constexpr std::uint64_t protocol_version = 2;

struct Hello {
    std::uint64_t version = protocol_version;
};

// Announces a metric name and its id (the metric-id hash of the name).
struct Meta {
    std::string name;
    std::uint64_t id = 0;
};

struct WrongVersion {
    std::uint64_t supported_version = 0;
};

// The shared-memory ring the collector made for this connection.
struct QueueCreated {
    std::string name;
    std::uint64_t length = 0;      // slots, never 0
    std::uint64_t batch_size = 0;  // publication interval, never 0
};

using Reply = std::variant<WrongVersion, QueueCreated>;

// Why a reply body could not be decoded.
class DecodeError final : public errors::Error {
public:
    explicit DecodeError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

std::string encode_body(const Hello& hello);
std::string encode_body(const Meta& meta);
// For the stand-in collector and tests: the collector's side.
std::string encode_body(const Reply& reply);

// Bytes after the message are ignored.
errors::Result<Reply, DecodeError> decode_reply(std::string_view body);

// The frame around a body: its length as 4 bytes big-endian, then the body.
std::string frame(std::string_view body);

// Debug forms: Hello { version: 2 }, Meta { name: "x", id: MetricId(1) },
// WrongVersion { supported_version: 3 },
// QueueCreated { name: "/q", length: 4, batch_size: 1 }.
std::string debug_text(const Hello& hello);
std::string debug_text(const Meta& meta);
std::string debug_text(const Reply& reply);

// The type names that errors and log lines show.
inline std::string_view type_name(const Hello&) { return "Hello"; }
inline std::string_view type_name(const Meta&) { return "Meta"; }

}  // namespace ipc_spsc
