#pragma once
// Up/down reports: a server address and whether it was found up or down.
//
// Connection attempts, heart beats and relays send them to the pool actor,
// which marks its server records (a down primary hands out nothing, a down
// replica is skipped):
//
//   UpDownReporter reporter(address, up_down_sender);
//   reporter.report_server_down();   // sets the down mark, sends (address, Down)
//   reporter.is_down();              // a pooled backend reads it when dropped
//
// Sending never waits; on a closed channel the reporter logs "Can't update
// server state channel closed" (target servers_pool::cluster::up_down_reporter).

#include <cstdint>

#include "runtime/mpsc.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

enum class UpDownState : std::uint8_t {
    Up = 0,
    Down = 1,
};

struct UpDownReport {
    UpDownReport(server::Address address, UpDownState state) : address(std::move(address)), state(state) {}

    server::Address address;
    UpDownState state = UpDownState::Up;
};

using UpDownSender = runtime::mpsc::UnboundedSender<UpDownReport>;
using UpDownReceiver = runtime::mpsc::Receiver<UpDownReport>;

// One server address's reporter with its own down mark; every backend
// carries one. Copying it copies the mark and clones the sender.
class UpDownReporter {
public:
    UpDownReporter(server::Address address, UpDownSender sender)
        : address_(std::move(address)), sender_(std::move(sender)) {}

    // Clears the down mark and sends (address, Up).
    void report_server_up();
    // Sets the down mark and sends (address, Down).
    void report_server_down();

    // Whether a Down report was sent through this reporter since its last Up.
    bool is_down() const noexcept { return down_; }
    const server::Address& address() const noexcept { return address_; }

private:
    void send(UpDownState state);

    server::Address address_;
    bool down_ = false;
    UpDownSender sender_;
};

}  // namespace servers_pool::cluster
