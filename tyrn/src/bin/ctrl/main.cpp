// The control client process: runtime, logger, command line, one exchange, exit status.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <build_info/commit_id.hpp>

#include "client.hpp"
#include "command_line.hpp"
#include "errors/error.hpp"
#include "log_line.hpp"
#include "runtime/runtime.hpp"
#include "tyrn/startup/exit_report.hpp"

namespace {

constexpr std::chrono::seconds shutdown_limit{5};

// "Error: " and the error with its causes, on standard error; status 1.
int report_failure(const errors::Error& error) {
    const std::string report = tyrn::startup::exit_report(error);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

// A failure that is its text, optionally caused by another text.
class CtrlStartError final : public errors::Error {
public:
    explicit CtrlStartError(std::string text, std::optional<errors::TextError> cause = std::nullopt)
        : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string message() const override { return text_; }
    const errors::Error* source() const noexcept override { return cause_ ? &*cause_ : nullptr; }

private:
    std::string text_;
    std::optional<errors::TextError> cause_;
};

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>(std::max(1U, std::thread::hardware_concurrency()));
    } catch (const std::exception& failure) {
        return report_failure(CtrlStartError("Failed building the Runtime", errors::TextError(failure.what())));
    }
    if (!tyrn::ctrl::install_ctrl_logger()) {
        return report_failure(CtrlStartError("Logger already set?"));
    }
    auto parsed = tyrn::ctrl::parse_command_line(argc, argv, build_info::commit_id);
    if (const auto* exit = std::get_if<tyrn::startup::ParserExit>(&parsed)) {
        return exit->status;
    }
    const auto command_line = std::get<tyrn::ctrl::CtrlCommandLine>(parsed);

    auto joined = rt->block_on(tyrn::ctrl::exchange(command_line.address, command_line.command));
    rt->shutdown(shutdown_limit);
    if (!joined) {
        return report_failure(joined.error());
    }
    if (!*joined) {
        return report_failure(joined->error());
    }
    // A pooler that closes before replying did not confirm the command.
    return **joined == tyrn::ctrl::ExchangeOutcome::Replied ? 0 : 1;
}
