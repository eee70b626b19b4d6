/*
 * Tests opening log outputs against the real file system, for both success and failure. Expected
 * failures are compared as error values, down to the text from the operating system.
 */
#include "logging/output.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/files.hpp"

namespace {

using testkit::read_file;

std::filesystem::path temp_dir() {
    // The process id keeps test programs running at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("tyrn-logging-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(OpenLogFile, CreatesOrTruncatesTheFile) {
    const auto path = temp_dir() / "out.log";
    {
        std::ofstream old(path);
        // Longer than the 13 bytes written later, so without truncation its tail would remain in
        // the file.
        old << "old content that must go\n";
    }
    auto sink = logging::open_log_file(logging::LogToFile{path.string()});
    ASSERT_TRUE(sink.has_value());
    EXPECT_FALSE((*sink)->write_line("first\n").has_value());
    EXPECT_FALSE((*sink)->write_line("second\n").has_value());
    // The sink is still open here; its lines go straight to the descriptor, so there is nothing to
    // flush first.
    EXPECT_EQ(read_file(path), "first\nsecond\n");
    std::filesystem::remove_all(path.parent_path());
}

TEST(OpenLogFile, MissingDirectoryIsReportedWithPathAndOsText) {
    auto sink = logging::open_log_file(logging::LogToFile{"/nonexistent-dir/tyrn.log"});
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().message(),
              "Can't open log file `/nonexistent-dir/tyrn.log` for writing: No such file or directory (os error 2)");
}

TEST(OpenLogFile, DirectoryAtThePathIsRefused) {
    const auto dir = temp_dir();
    // The directory exists, so it is the attempt to open it for writing that fails.
    auto sink = logging::open_log_file(logging::LogToFile{dir.string()});
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().cause().kind(), errors::IoError::Kind::Other);  // EISDIR
    std::filesystem::remove_all(dir);
}

TEST(OpenLogFile, StandardStreams) {
    // The temporary sinks are destroyed at once without closing the streams, which the test
    // program still needs for its own output.
    EXPECT_TRUE(logging::open_log_file(logging::LogToStdout{}).has_value());
    EXPECT_TRUE(logging::open_log_file(logging::LogToStderr{}).has_value());
}

}  // namespace
