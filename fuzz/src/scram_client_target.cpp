// Fuzz target: the SCRAM-SHA-256 messages a server sends while a backend logs
// in (server-first and server-final).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "scram_sha_256/attributes.hpp"
#include "scram_sha_256/client.hpp"
#include "scram_shared.hpp"

namespace fuzz {

namespace {

// The iteration count a server-first asks for, or nothing when it names
// none that parses.
std::optional<std::uint32_t> asked_iterations(std::string_view server_first) {
    std::string_view rest = server_first;
    while (auto attribute = scram_sha_256::next_attribute(rest)) {
        if (!*attribute) {
            break;
        }
        if (const auto* count = std::get_if<scram_sha_256::attribute::Iterations>(&**attribute)) {
            return count->value;
        }
    }
    return std::nullopt;
}

}  // namespace

void scram_client(Input input) {
    namespace s = scram_sha_256;
    const auto [server_first, server_final] = scram::two_messages(input);
    // The server chooses the PBKDF2 work: counts beyond what servers use
    // would only make the run slow.
    const auto iterations = asked_iterations(server_first);
    if (iterations && *iterations > 4 * scram::iterations) {
        return;
    }
    std::string client_first;
    auto state = s::client_first_message(scram::user, scram::password, scram::client_nonce, nullptr,
                                         s::Mechanism::ScramSha256, client_first);
    std::string client_final;
    auto signature = s::scram_client_exchange(std::move(state), server_first, client_final);
    if (!signature) {
        (void)fmt::format("{}", errors::ErrorChain{signature.error()});
        return;
    }
    if (!client_final.starts_with("c=")) {
        fail(fmt::format("client-final without its channel binding first: {}", client_final));
    }
    auto verified = s::handle_server_final(*signature, server_final);
    if (!verified) {
        (void)fmt::format("{}", errors::ErrorChain{verified.error()});
    }
}

}  // namespace fuzz
