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
//
// A relay reports Up once per exchange; most of those reports would change
// nothing. A reporter made with the pool's `DownMarks` leaves such an Up out
// (`report_server_up_if_needed`) while the pool holds no address down and no
// Down report is on its way to it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/mpsc.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

enum class UpDownState : std::uint8_t {
    Up = 0,
    Down = 1,
};

struct UpDownReport {
    UpDownReport(server::Address address, UpDownState state, bool counted = false)
        : address(std::move(address)), state(state), counted(counted) {}

    server::Address address;
    UpDownState state = UpDownState::Up;
    // A Down counted in the sender's DownMarks: the pool uncounts it once applied.
    bool counted = false;
};

// What tells a reporter whether an Up can change anything. Shared by the
// pool actor and the reporters of its servers.
struct DownMarks {
    // Down reports sent through reporters with these marks and not yet
    // applied by the pool actor.
    std::atomic<std::uint64_t> on_the_way{0};
    // The pool actor holds some address down, or it has stopped (every Up is
    // then sent, and warns).
    std::atomic<bool> held{false};

    // Whether an Up sent now could change what the pool holds.
    bool up_matters() const noexcept { return on_the_way.load() != 0 || held.load(); }
};
using SharedDownMarks = std::shared_ptr<DownMarks>;

using UpDownSender = runtime::mpsc::UnboundedSender<UpDownReport>;
using UpDownReceiver = runtime::mpsc::Receiver<UpDownReport>;

// One server address's reporter with its own down mark; every backend
// carries one. Copying it copies the mark and clones the sender.
class UpDownReporter {
public:
    UpDownReporter(server::Address address, UpDownSender sender, SharedDownMarks marks = nullptr)
        : address_(std::move(address)), sender_(std::move(sender)), marks_(std::move(marks)) {}

    // Clears the down mark and sends (address, Up).
    void report_server_up();
    // As report_server_up, but sends nothing when the marks say the Up would
    // change nothing; without marks it always sends.
    void report_server_up_if_needed();
    // Sets the down mark and sends (address, Down), counted in the marks.
    void report_server_down();

    // Whether a Down report was sent through this reporter since its last Up.
    bool is_down() const noexcept { return down_; }
    const server::Address& address() const noexcept { return address_; }

private:
    bool send(UpDownState state, bool counted = false);

    server::Address address_;
    bool down_ = false;
    UpDownSender sender_;
    SharedDownMarks marks_;
};

}  // namespace servers_pool::cluster
