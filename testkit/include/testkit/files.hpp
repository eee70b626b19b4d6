#pragma once
// Whole-file reads for tests that check what a program wrote (a log, an
// exported table):
//
//   EXPECT_NE(testkit::read_file(dir / "tyrn.log").find("Listening"), std::string::npos);

#include <filesystem>
#include <string>

namespace testkit {

// The file's bytes as they are; empty when it cannot be read (not written yet, say).
std::string read_file(const std::filesystem::path& path);

}  // namespace testkit
