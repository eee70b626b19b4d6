// Fuzz target: a JSON body of the consensus cluster's REST answers, read as
// each of the answers the pooler reads (join, cluster information, the
// leader's address, the read-only statement list).
#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "fuzz/targets.hpp"
#include "kolda/rest/bodies.hpp"

namespace fuzz {

namespace {

template <typename R>
void show(const R& result) {
    if (!result) {
        (void)fmt::format("{}", errors::ErrorChain{result.error()});
    }
}

}  // namespace

void kolda_rest_body(Input input) {
    namespace rest = kolda::rest;
    const auto body = rest::body_text(input);
    show(rest::json_decode_new_node(body));
    show(rest::json_decode_cluster_info(body));
    show(rest::json_decode_node_address(body));
    show(rest::json_decode_readonly_hashes(body));
}

}  // namespace fuzz
