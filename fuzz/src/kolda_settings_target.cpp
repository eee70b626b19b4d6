// Fuzz target: the consensus node's settings as a configuration file holds
// them (the cluster section with its UDP, health-check and consensus
// settings), read from YAML text by their readers.
#include <string_view>

#include <fmt/format.h>

#include "config_reader/parse.hpp"
#include "errors/error_chain.hpp"
#include "fuzz/targets.hpp"
#include "kolda/healthcheck/settings.hpp"
#include "kolda/udp/config.hpp"
#include "servers_pool/config/vintrel.hpp"

namespace fuzz {

namespace {

template <typename R>
void show(const R& result) {
    if (!result) {
        (void)fmt::format("{}", errors::ErrorChain{result.error()});
    }
}

}  // namespace

void kolda_settings(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto document = config_reader::parse_document(text);
    if (!document) {
        show(document);
        return;
    }
    show(servers_pool::config::visit_vintrel_config(*document));
    show(kolda::udp::config::read_udp_config(*document));
    show(kolda::healthcheck::read_healthcheck_config(*document));
}

}  // namespace fuzz
