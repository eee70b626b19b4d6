#pragma once
// For tests: installs a logger that keeps plain lines (no timestamps, no
// colours) in memory for the capture's life, and removes it afterwards.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"

namespace logging {

class LogCapture {
public:
    explicit LogCapture(Level level = Level::Trace) { set_level(level); }
    ~LogCapture() { uninstall(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Keeps the lines so far and lets records up to `level` through from now on.
    void set_level(Level level) { install(TargetLevels(level), make_log_format(false, std::nullopt), sink_); }

    const std::shared_ptr<MemorySink>& sink() const { return sink_; }
    std::vector<std::string> lines() const { return sink_->lines(); }
    void clear() { sink_->clear(); }

    // How many lines contain `text`.
    std::size_t count_containing(std::string_view text) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    bool contains(std::string_view text) const { return count_containing(text) > 0; }

private:
    std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

}  // namespace logging
