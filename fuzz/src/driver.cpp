// libFuzzer's entry for one target, chosen when the program is compiled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.hpp"

#ifndef TYRN_FUZZ_TARGET
#error "TYRN_FUZZ_TARGET names the target this program runs"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The lookup happens on the first input only; later calls reuse the pointer.
    static const fuzz::Target* const target = fuzz::find_target(TYRN_FUZZ_TARGET);
    if (target == nullptr) {
        std::fprintf(stderr, "no fuzz target named %s\n", TYRN_FUZZ_TARGET);
        // Aborting on an unknown name keeps a misnamed program from appearing to run while testing
        // nothing.
        std::abort();
    }
    target->run(fuzz::Input(data, size));
    return 0;
}
