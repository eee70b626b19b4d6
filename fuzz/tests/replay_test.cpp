// Every kept input of every fuzz target, replayed through the target's entry
// in the normal build: the seeds must pass, and each minimised crash stays
// fixed. A target that breaks one of its rules, or a sanitizer report,
// ends the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(std::string_view kind, std::string_view target) {
    std::vector<fs::path> files;
    const fs::path directory = fs::path(TYRN_FUZZ_INPUTS) / kind / target;
    if (fs::is_directory(directory)) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::uint8_t> bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KeptInputs : public testing::TestWithParam<fuzz::Target> {};

TEST_P(KeptInputs, SeedsPassAndFoundCrashesStayFixed) {
    const fuzz::Target& target = GetParam();
    const auto seeds = inputs_of("corpus", target.name);
    // Fuzzing starts from the seeds: a target without any is not fuzzed well.
    EXPECT_FALSE(seeds.empty()) << "no seeds in fuzz/corpus/" << target.name;
    for (const auto& kind : {"corpus", "regressions"}) {
        for (const fs::path& file : inputs_of(kind, target.name)) {
            SCOPED_TRACE(file.string());
            const auto bytes = bytes_of(file);
            target.run(fuzz::Input(bytes.data(), bytes.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, KeptInputs, testing::ValuesIn(fuzz::all_targets().begin(), fuzz::all_targets().end()),
                         [](const testing::TestParamInfo<fuzz::Target>& info) { return std::string(info.param.name); });

}  // namespace
