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

BackendRegistration::BackendRegistration(std::uint64_t id, StatsSender sender, std::shared_ptr<StatusCell> cell)
    : id_(id), sender_(std::move(sender)), cell_(std::move(cell)) {}

BackendRegistration::BackendRegistration(BackendRegistration&& other) noexcept
    : id_(other.id_), sender_(std::move(other.sender_)), cell_(std::move(other.cell_)) {
    other.sender_.reset();
}

BackendRegistration& BackendRegistration::operator=(BackendRegistration&& other) noexcept {
    if (this != &other) {
        unregister();
        id_ = other.id_;
        sender_ = std::move(other.sender_);
        other.sender_.reset();
        cell_ = std::move(other.cell_);
    }
    return *this;
}

BackendRegistration::~BackendRegistration() { unregister(); }

namespace {

StatusCell::Quick quick_kind(const ServerState& state, const StatusCell& cell) {
    if (!(state.address() == cell.address)) {
        return StatusCell::None;
    }
    switch (state.kind()) {
        case ServerState::Kind::Waiting: return StatusCell::Waiting;
        case ServerState::Kind::Active: return StatusCell::Active;
        default: return StatusCell::None;
    }
}

}  // namespace

void BackendRegistration::set_status(ServerState state) const {
    if (cell_) {
        const StatusCell::Quick quick = quick_kind(state, *cell_);
        StatusCellsShared& shared = *cell_->shared;
        if (shared.gone.load(std::memory_order_acquire)) {
            TYRN_LOG_WARN("stats", "Unable to change status of a backend.");
            return;
        }
        if (quick != StatusCell::None) {
            // Both sequentially consistent, as the snapshot's clearing of
            // `dirty` and its read of the cell: a change is either seen by
            // that snapshot or marks the next one due.
            cell_->quick.store(quick, std::memory_order_seq_cst);
            // Read first: only the first change after a snapshot writes the shared line.
            if (!shared.dirty.load(std::memory_order_seq_cst)) {
                shared.dirty.store(true, std::memory_order_release);
            }
            return;
        }
        // The message's state is the newest: the cell no longer overrides it.
        cell_->quick.store(StatusCell::None, std::memory_order_release);
    }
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
