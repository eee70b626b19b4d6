/*
 * Checks the wording of the REST client's errors and of the init errors that wrap them. An error
 * is built from a variant, and an error held inside that variant becomes its cause, which
 * errors::chain_text prints as a further arrow line. Comparing whole chains thus checks both the
 * texts and the nesting.
 */
#include "kolda/rest/client_error.hpp"

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "kolda/init/errors.hpp"
#include "kolda/rest/bodies.hpp"

namespace kolda::rest::client {
namespace {

namespace v = error_variants;

TEST(ClientErrors, ShowTheirTextsAndCauses) {
    // A real decoding error is used so that the chain shows a position: in [1.5] the number ends
    // at column 4.
    auto decode = json_decode_readonly_hashes("[1.5]");
    ASSERT_FALSE(decode);
    const Error decoding = v::Decode{decode.error()};
    EXPECT_EQ(errors::chain_text(decoding),
              "response deserialization error\nCaused by:\n  -> invalid type: floating point `1.5`, expected i64 at "
              "line 1 column 4");
    EXPECT_EQ(decoding.description(), "Error :: Decode");

    const Error bad_request = v::BadRequest{"no such node"};
    EXPECT_EQ(errors::chain_text(bad_request), "received 420 Bad Request: no such node");
    EXPECT_EQ(bad_request.debug(), "BadRequest { reason: \"no such node\" }");

    // The variant holds only a node id and an address, not another error, so there is no cause to
    // report.
    const Error listener = v::LeaderIsListener{state::NodeId{3}, *connection::IpAddress::parse("fd00::3")};
    EXPECT_EQ(listener.message(), "received listener as leader. node@3 with ip fd00::3");
    EXPECT_EQ(listener.source(), nullptr);

    const Error tcp = v::IO{errors::IoError::of_kind(errors::IoError::Kind::ConnectionRefused)};
    EXPECT_EQ(tcp.message(), "tcp error");
    EXPECT_NE(tcp.source(), nullptr);
    // The outer message stays general; the inner "stream reset" does not appear in it.
    EXPECT_EQ(Error(v::Http2{errors::TextError("stream reset")}).message(), "http error");
    EXPECT_EQ(Error(v::ReadBody{errors::TextError("stream reset")}).message(), "error reading http response body");
}

TEST(InitErrors, ChainTheRestAndDiscoveryCauses) {
    const init::Error api = init::error_variants::Api{Error(v::BadRequest{"x"})};
    EXPECT_EQ(errors::chain_text(api), "unexpected rest api error\nCaused by:\n  -> received 420 Bad Request: x");
    EXPECT_EQ(api.description(), "Error :: Api");

    // Four errors are nested here, so the chain has the outer text and three causes, from the
    // outermost inwards.
    const init::Error discovery = init::error_variants::Discovery{
        init::DiscoveryError(init::discovery_error_variants::ConfigError{udp::UdpConfigError(
            udp::udp_config_error_variants::InterfaceError{udp::interface_error_variants::NotFound{}})})};
    EXPECT_EQ(errors::chain_text(discovery),
              "cannot get cluster map\nCaused by:\n  -> error initializing udp socket\n  -> network interface "
              "error\n  -> cannot find multicast network interface");
    EXPECT_EQ(init::DiscoveryError(init::discovery_error_variants::UdpSend{
                                       errors::IoError::of_kind(errors::IoError::Kind::PermissionDenied)})
                  .description(),
              "DiscoveryError :: UdpSend");

    const init::Error stopped = init::error_variants::Stopped{};
    EXPECT_EQ(errors::chain_text(stopped), "node removed from cluster and stopped");
}

}  // namespace
}  // namespace kolda::rest::client
