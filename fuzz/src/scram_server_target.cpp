// Fuzz target: the SCRAM-SHA-256 messages a client sends to the pooler
// (client-first and client-final), with and without channel binding.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "scram_sha_256/keys.hpp"
#include "scram_sha_256/mechanism.hpp"
#include "scram_sha_256/server.hpp"
#include "scram_shared.hpp"

namespace fuzz {

void scram_server(Input input) {
    namespace s = scram_sha_256;
    static const s::ScramSecret secret = s::stored_secret(
        scram::password, std::span(reinterpret_cast<const std::uint8_t*>(scram::salt.data()), scram::salt.size()),
        scram::iterations);
    const auto [client_first, client_final] = scram::two_messages(input);
    // A client that asks for channel binding gets the PLUS mechanism, as over TLS.
    const bool plus = client_first.starts_with("p=");
    auto binding = plus ? s::share_tls_end_point(std::vector<std::uint8_t>(32, 0x5a)) : nullptr;
    const s::MechanismChoice choice{plus, plus ? s::Mechanism::ScramSha256Plus : s::Mechanism::ScramSha256};
    std::string server_first;
    auto first = s::handle_client_first(s::scram_server_keys(secret, binding), choice, client_first, server_first,
                                        scram::server_nonce);
    if (!first) {
        (void)fmt::format("{}", errors::ErrorChain{first.error()});
        return;
    }
    if (!server_first.starts_with("r=")) {
        fail(fmt::format("server-first without its nonce first: {}", server_first));
    }
    std::string server_final;
    auto final_step = s::handle_client_final(std::move(*first), client_final, server_final);
    if (!final_step) {
        (void)fmt::format("{}", errors::ErrorChain{final_step.error()});
    } else if (!server_final.starts_with("v=")) {
        fail(fmt::format("an accepted proof without the server's signature: {}", server_final));
    }
}

}  // namespace fuzz
