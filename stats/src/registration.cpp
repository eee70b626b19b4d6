#include "logging/logger.hpp"
#include "stats/stats.hpp"

namespace stats {

ClientRegistration::ClientRegistration(std::uint64_t id, StatsSender sender) : id_(id), sender_(std::move(sender)) {}

ClientRegistration::ClientRegistration(ClientRegistration&& other) noexcept
    : id_(other.id_), sender_(std::move(other.sender_)) {
    other.sender_.reset();
}

ClientRegistration& ClientRegistration::operator=(ClientRegistration&& other) noexcept {
    if (this != &other) {
        unregister();
        id_ = other.id_;
        sender_ = std::move(other.sender_);
        other.sender_.reset();
    }
    return *this;
}

ClientRegistration::~ClientRegistration() { unregister(); }

void ClientRegistration::forget() noexcept { sender_.reset(); }

void ClientRegistration::unregister() noexcept {
    if (sender_) {
        // A closed channel means the actor is gone: nothing left to undo.
        (void)sender_->send(StatsMessage(UnregisterClient{id_}));
        sender_.reset();
    }
}

BackendRegistration::BackendRegistration(std::uint64_t id, StatsSender sender) : id_(id), sender_(std::move(sender)) {}

BackendRegistration::BackendRegistration(BackendRegistration&& other) noexcept
    : id_(other.id_), sender_(std::move(other.sender_)) {
    other.sender_.reset();
}

BackendRegistration& BackendRegistration::operator=(BackendRegistration&& other) noexcept {
    if (this != &other) {
        unregister();
        id_ = other.id_;
        sender_ = std::move(other.sender_);
        other.sender_.reset();
    }
    return *this;
}

BackendRegistration::~BackendRegistration() { unregister(); }

void BackendRegistration::set_status(ServerState state) const {
    if (!sender_ || !sender_->send(StatsMessage(UpdateBackend{id_, std::move(state)}))) {
        TYRN_LOG_WARN("stats", "Unable to change status of a backend.");
    }
}

void BackendRegistration::forget() noexcept { sender_.reset(); }

void BackendRegistration::unregister() noexcept {
    if (sender_) {
        (void)sender_->send(StatsMessage(UnregisterBackend{id_}));
        sender_.reset();
    }
}

}  // namespace stats
