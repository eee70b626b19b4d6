#pragma once
// The stand-in metrics collector (the `stand-in-collector` program of the
// test kit) run as a child process, with its record lines parsed:
//
//   auto collector = testkit::require(testkit::StandInCollector::start(dir / "metrics.sock", dir));
//   ... point the producer at collector.address() ...
//   collector.wait_for([](const auto& c) { return c.meta_named("tyrn.queue"); });
//   collector.samples();   // every sample read from the rings so far
//
// Extra arguments choose how it answers (`--reply silent`, `--stop-reading`,
// `--length 4`, ...; see the program). Its output goes to a file in the
// directory given (a ChildProcess). It stops, by its pid, when the object
// goes, or earlier with stop().

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "testkit/child_process.hpp"

namespace testkit {

struct RecordedMeta {
    unsigned connection;
    std::uint64_t id;
    std::string name;
};

struct RecordedSample {
    unsigned connection;
    std::uint64_t id;
    std::uint64_t kind;  // 0 Add, 1 Set, 4 Duration
    std::uint64_t value;
};

class StandInCollector {
public:
    // Starts the program listening on `address` (a path or "@name"), its
    // output in `dir`, and waits until it listens.
    static errors::Result<StandInCollector, errors::IoError> start(std::string address,
                                                                   const std::filesystem::path& dir,
                                                                   std::vector<std::string> arguments = {});

    StandInCollector(StandInCollector&& other) noexcept;
    // Stops this one first.
    StandInCollector& operator=(StandInCollector&& other) noexcept;
    StandInCollector(const StandInCollector&) = delete;
    StandInCollector& operator=(const StandInCollector&) = delete;
    ~StandInCollector();

    const std::string& address() const noexcept { return address_; }

    // Ends the program (SIGTERM, then SIGKILL after 5 s) and reads what it
    // printed up to its end; it removes its rings and socket file first.
    void stop();

    // Every record line so far.
    const std::vector<std::string>& lines();
    std::vector<RecordedMeta> metas();
    std::vector<RecordedSample> samples();
    // Lines starting with `word` ("connection", "hello", "overflow", ...).
    std::size_t count(std::string_view word);
    std::optional<RecordedMeta> meta_named(std::string_view name);

    // Reads output until `condition` holds; false when `limit` passes first.
    bool wait_for(const std::function<bool(StandInCollector&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    StandInCollector(std::string address, ChildProcess process)
        : address_(std::move(address)), process_(std::move(process)) {}
    // Takes in the complete lines printed since the last call.
    void read_output();

    std::string address_;
    std::optional<ChildProcess> process_;
    std::size_t parsed_ = 0;  // bytes of the output taken in so far
    std::vector<std::string> lines_;
};

// The program's path, as the build made it.
std::string stand_in_collector_program();

}  // namespace testkit
