// Up/down reports sent to the pool actor.
#include "servers_pool/cluster/up_down.hpp"

#include "logging/logger.hpp"

namespace servers_pool::cluster {

namespace {
constexpr const char* log_target = "servers_pool::cluster::up_down_reporter";
}

void UpDownReporter::report_server_up() {
    down_ = false;
    send(UpDownState::Up);
}

void UpDownReporter::report_server_down() {
    down_ = true;
    send(UpDownState::Down);
}

void UpDownReporter::send(UpDownState state) {
    auto sent = sender_.send(UpDownReport{address_, state});
    if (!sent) {
        TYRN_LOG_WARN(log_target, "Can't update server state {}", sent.error().message());
    }
}

}  // namespace servers_pool::cluster
