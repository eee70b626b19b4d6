// The peer messages' sender term.
#include "kolda/state/rpc.hpp"

namespace kolda::state {

Term Rpc::term() const noexcept {
    return std::visit([](const auto& message) { return message.term; }, variant_);
}

}  // namespace kolda::state
