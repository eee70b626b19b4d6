// Running the stand-in metrics collector beside a test and reading its records.
#include "testkit/stand_in_collector.hpp"

#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <utility>

namespace testkit {

std::string stand_in_collector_program() { return TYRN_STAND_IN_COLLECTOR_PATH; }

errors::Result<StandInCollector, errors::IoError> StandInCollector::start(std::string address,
                                                                          const std::filesystem::path& dir,
                                                                          std::vector<std::string> arguments) {
    static std::atomic<unsigned> started{0};
    std::vector<std::string> argv{stand_in_collector_program(), "--listen", address};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto process = ChildProcess::spawn(argv, dir, "stand-in-collector-" + std::to_string(started.fetch_add(1)));
    if (!process) {
        return std::unexpected(std::move(process.error()));
    }
    StandInCollector collector(std::move(address), std::move(*process));
    const bool listening = collector.wait_for([](StandInCollector& c) { return c.count("listening") > 0; });
    if (!listening) {
        const std::string why = collector.process_->err();
        collector.stop();
        return std::unexpected(errors::IoError::custom(errors::IoError::Kind::Other,
                                                       "the stand-in collector did not start listening: " + why));
    }
    return collector;
}

StandInCollector::StandInCollector(StandInCollector&& other) noexcept
    : address_(std::move(other.address_)),
      process_(std::exchange(other.process_, std::nullopt)),
      parsed_(std::exchange(other.parsed_, 0)),
      lines_(std::move(other.lines_)) {}

StandInCollector& StandInCollector::operator=(StandInCollector&& other) noexcept {
    if (this != &other) {
        stop();
        address_ = std::move(other.address_);
        process_ = std::exchange(other.process_, std::nullopt);
        parsed_ = std::exchange(other.parsed_, 0);
        lines_ = std::move(other.lines_);
    }
    return *this;
}

StandInCollector::~StandInCollector() { stop(); }

void StandInCollector::stop() {
    if (!process_) {
        return;
    }
    if (process_->running()) {
        process_->signal(SIGTERM);
        process_->wait(std::chrono::seconds(5));  // killed by its pid when still running
    }
    read_output();
    process_.reset();
}

void StandInCollector::read_output() {
    if (!process_) {
        return;
    }
    const std::string text = process_->out();
    std::size_t start = parsed_;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines_.push_back(text.substr(start, end - start));
    }
    parsed_ = start;
}

const std::vector<std::string>& StandInCollector::lines() {
    read_output();
    return lines_;
}

std::vector<RecordedMeta> StandInCollector::metas() {
    std::vector<RecordedMeta> found;
    for (const auto& line : lines()) {
        if (!line.starts_with("meta ")) continue;
        std::istringstream in(line.substr(5));
        RecordedMeta meta{};
        in >> meta.connection >> meta.id;
        in.get();
        std::getline(in, meta.name);
        found.push_back(std::move(meta));
    }
    return found;
}

std::vector<RecordedSample> StandInCollector::samples() {
    std::vector<RecordedSample> found;
    for (const auto& line : lines()) {
        if (!line.starts_with("sample ")) continue;
        std::istringstream in(line.substr(7));
        RecordedSample sample{};
        in >> sample.connection >> sample.id >> sample.kind >> sample.value;
        found.push_back(sample);
    }
    return found;
}

std::size_t StandInCollector::count(std::string_view word) {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        if (line.starts_with(word) && (line.size() == word.size() || line[word.size()] == ' ')) ++n;
    }
    return n;
}

std::optional<RecordedMeta> StandInCollector::meta_named(std::string_view name) {
    for (auto& meta : metas()) {
        if (meta.name == name) return meta;
    }
    return std::nullopt;
}

bool StandInCollector::wait_for(const std::function<bool(StandInCollector&)>& condition,
                                std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition(*this)) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testkit
