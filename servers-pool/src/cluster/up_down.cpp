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

void UpDownReporter::report_server_up_if_needed() {
    down_ = false;
    if (marks_ && !marks_->up_matters()) {
        return;
    }
    send(UpDownState::Up);
}

void UpDownReporter::report_server_down() {
    down_ = true;
    // Counted before it is sent, so that an Up sent after it is never left out.
    if (marks_) {
        marks_->on_the_way.fetch_add(1);
    }
    if (!send(UpDownState::Down, marks_ != nullptr) && marks_) {
        marks_->on_the_way.fetch_sub(1);
    }
}

bool UpDownReporter::send(UpDownState state, bool counted) {
    auto sent = sender_.send(UpDownReport{address_, state, counted});
    if (!sent) {
        TYRN_LOG_WARN(log_target, "Can't update server state {}", sent.error().message());
        return false;
    }
    return true;
}

}  // namespace servers_pool::cluster
