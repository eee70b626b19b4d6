#pragma once
// A bound on the processor time a piece of a test may take, for code that
// could loop for ever: past the limit the whole test program writes what
// was running and ends with status 1, so a hang fails at once instead of
// at the test runner's timeout.
//
//   {
//       testkit::CpuTimeLimit limit(std::chrono::seconds(1), "parsing " + escaped(text));
//       parse_document(text);
//   }   // disarmed here
//
// The limit counts the process's user and system time (ITIMER_PROF), so a
// busy machine does not make it fire. The message goes to standard error
// as it was when the limit was set. One limit at a time.

#include <chrono>
#include <string>

namespace testkit {

class CpuTimeLimit {
public:
    CpuTimeLimit(std::chrono::milliseconds limit, std::string what);
    ~CpuTimeLimit();
    CpuTimeLimit(const CpuTimeLimit&) = delete;
    CpuTimeLimit& operator=(const CpuTimeLimit&) = delete;
};

}  // namespace testkit
