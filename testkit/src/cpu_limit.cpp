// The processor-time bound of a test step: SIGPROF ends the program.
#include "testkit/cpu_limit.hpp"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testkit {

namespace {

// What the handler writes; set before the timer is armed.
std::string running_message;
const char* message_data = nullptr;
std::size_t message_size = 0;
// Standard error as it was when the limit was set, should it be redirected since.
int message_fd = -1;

void on_limit(int) {
    // Only async-signal-safe calls here.
    (void)!write(message_fd, message_data, message_size);
    _exit(1);
}

void set_timer(std::chrono::milliseconds limit) {
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setitimer(ITIMER_PROF, &timer, nullptr);
}

}  // namespace

CpuTimeLimit::CpuTimeLimit(std::chrono::milliseconds limit, std::string what) {
    running_message = "\nCPU time limit of " + std::to_string(limit.count()) + " ms exceeded: " + what + "\n";
    message_data = running_message.data();
    message_size = running_message.size();
    message_fd = dup(STDERR_FILENO);
    struct sigaction action {};
    action.sa_handler = on_limit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPROF, &action, nullptr);
    set_timer(limit);
}

CpuTimeLimit::~CpuTimeLimit() {
    set_timer(std::chrono::milliseconds(0));
    close(message_fd);
    message_fd = -1;
}

}  // namespace testkit
