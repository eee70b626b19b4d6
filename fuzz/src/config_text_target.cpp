// Fuzz target: a configuration file's text, read into the settings (or
// refused) and checked for consistency as start-up and reload do.
#include <string_view>

#include "fuzz/targets.hpp"

#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "tyrn/config/config.hpp"

namespace fuzz {

void config_text(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto config = tyrn::config::load_config(text);
    if (!config) {
        (void)fmt::format("{}", errors::ErrorChain{config.error()});
        return;
    }
    auto checked = tyrn::config::check_config_consistency(*config);
    if (!checked) {
        (void)fmt::format("{}", errors::ErrorChain{checked.error()});
    }
}

}  // namespace fuzz
