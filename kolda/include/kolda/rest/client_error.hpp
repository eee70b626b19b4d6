#pragma once
// The REST client's error. Each variant has a fixed text and, where it
// carries one, its cause, so that the error chain shows the whole story.
// Header-only, so that the errors of the cluster start can carry it.

#include <string>
#include <variant>

#include <fmt/format.h>

#include "config_reader/error.hpp"
#include "connection/address.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/text.hpp"
#include "errors/variant_error.hpp"
#include "kolda/state/types.hpp"

namespace kolda::rest::client {

namespace error_variants {
struct IO {  // the TCP connection to the target cannot be opened
    errors::IoError source;
};
struct Http2 {  // the HTTP/2 handshake, the request or the answer's head failed
    errors::BoxedError source;
};
struct ReadBody {  // a body that had to be collected whole could not be
    errors::BoxedError source;
};
struct BadRequest {  // a 420 answer; its body
    std::string reason;
};
struct Decode {  // a body without the expected JSON form
    config_reader::ReaderError source;
};
struct LeaderIsListener {  // a 417 answer named a leader without an API port
    state::NodeId node;
    connection::IpAddress ip;
};
enum class Kind { IO, Http2, ReadBody, BadRequest, Decode, LeaderIsListener };
}  // namespace error_variants

class Error final
    : public errors::VariantError<error_variants::Kind, error_variants::IO, error_variants::Http2,
                                  error_variants::ReadBody, error_variants::BadRequest, error_variants::Decode,
                                  error_variants::LeaderIsListener> {
public:
    using VariantError::VariantError;

    std::string message() const override {
        namespace v = error_variants;
        return std::visit(
            errors::Overloaded{
                [](const v::IO&) { return std::string("tcp error"); },
                [](const v::Http2&) { return std::string("http error"); },
                [](const v::ReadBody&) { return std::string("error reading http response body"); },
                [](const v::BadRequest& e) { return fmt::format("received 420 Bad Request: {}", e.reason); },
                [](const v::Decode&) { return std::string("response deserialization error"); },
                [](const v::LeaderIsListener& e) {
                    return fmt::format("received listener as leader. node@{} with ip {}", e.node.value,
                                       e.ip.to_string());
                },
            },
            variant());
    }

    std::string variant_name() const {
        static constexpr const char* names[] = {"IO", "Http2", "ReadBody", "BadRequest", "Decode", "LeaderIsListener"};
        return names[variant().index()];
    }
    std::string description() const { return "Error :: " + variant_name(); }
    std::string debug() const {
        namespace v = error_variants;
        return std::visit(errors::Overloaded{
                              [](const v::BadRequest& e) {
                                  return fmt::format("BadRequest {{ reason: {} }}", errors::quoted(e.reason));
                              },
                              [](const v::LeaderIsListener& e) {
                                  return fmt::format("LeaderIsListener {{ node: NodeId({}), ip: {} }}", e.node.value,
                                                     e.ip.to_string());
                              },
                              [this](const auto& e) {
                                  return fmt::format("{} {{ source: {} }}", variant_name(),
                                                     errors::quoted(e.source.message()));
                              },
                          },
                          variant());
    }
};

}  // namespace kolda::rest::client
