/*
 * Holds the process-wide logger and passes records through it to a sink. Level filter, layout and
 * sink are swapped together as one immutable object, while a separate maximum level lets
 * most-verbose records be refused cheaply. Callers ask `enabled` before `write`, because `write`
 * does no level filtering itself.
 */
#include "logging/logger.hpp"

#include <atomic>
#include <cstdio>

namespace logging {

namespace {

struct Installed {
    TargetLevels levels;
    LineFormat format;
    std::shared_ptr<LogSink> sink;
};

// Readers take a reference to the whole state at once, so a replacement
// (only ever in tests) never shows them half of it.
std::atomic<std::shared_ptr<const Installed>> g_installed;
// Fast rejection without touching the shared pointer.
std::atomic<Level> g_max_level{Level::Off};

}  // namespace

void install(TargetLevels levels, LineFormat format, std::shared_ptr<LogSink> sink) {
    // Taken first, because `levels` is moved from in the next statement.
    const Level max = levels.max_level();
    g_installed.store(
        std::make_shared<const Installed>(Installed{std::move(levels), std::move(format), std::move(sink)}));
    // Raised after the state is stored, so a first install does not let records through before
    // there is a logger to take them.
    g_max_level.store(max, std::memory_order_release);
}

bool try_install(TargetLevels levels, LineFormat format, std::shared_ptr<LogSink> sink) {
    const Level max = levels.max_level();
    auto fresh = std::make_shared<const Installed>(Installed{std::move(levels), std::move(format), std::move(sink)});
    std::shared_ptr<const Installed> none;
    // The exchange succeeds only while no logger is installed; on failure the existing state and
    // its maximum level stay untouched.
    if (!g_installed.compare_exchange_strong(none, std::move(fresh))) {
        return false;
    }
    g_max_level.store(max, std::memory_order_release);
    return true;
}

void uninstall() {
    // The reverse order of installing: new records are turned away first, and a writer that
    // already loaded the state keeps it alive until it is done.
    g_max_level.store(Level::Off, std::memory_order_release);
    g_installed.store(nullptr);
}

bool enabled(Level level, std::string_view target) {
    if (level == Level::Off || level > g_max_level.load(std::memory_order_acquire)) {
        return false;
    }
    const auto installed = g_installed.load();
    // The maximum level is only an upper bound, so the target's own level still decides. The null
    // check covers an uninstall between the two loads.
    return installed != nullptr && installed->levels.passes(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const auto installed = g_installed.load();
    if (installed == nullptr) {
        return;
    }
    std::string line = installed->format.format(LogRecord{level, target, message});
    line += '\n';
    if (auto failure = installed->sink->write_line(line)) {
        // `line` already ends in a newline, so the error text starts on its own line.
        std::fprintf(stderr, "Error performing logging.\n%s%s\n", line.c_str(), failure->message().c_str());
    }
}

}  // namespace logging
