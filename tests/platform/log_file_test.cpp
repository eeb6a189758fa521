// The log file: every line of every thread, whole, stamped; rotation; failures that
// never stop the program.

#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/console_capture.h"
#include "tests/support/process.h"
#ifndef _WIN32
#include "tests/support/file_size_limit.h"
#endif

namespace {

using halvex::platform::LogFile;
using halvex::platform::printErr;
using halvex::platform::printOut;
using halvex::test::ConsoleCapture;
using halvex::test::TempDir;

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "<stamp> <out|err> " taken off; an empty text when the line does not have that form.
std::string textOf(const std::string& logLine, std::string* stream = nullptr) {
    static const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (out|err) (.*)$)");
    std::smatch match;
    if (!std::regex_match(logLine, match, form))
        return {};
    if (stream)
        *stream = match[1];
    return match[2];
}

TEST(LogFile, HoldsEveryLineOfEveryThreadWholeStampedAndAppendsToWhatWasThere) {
    TempDir dir;
    const std::string path = dir.file("bridge.log");
    dir.write("bridge.log", "an earlier run\n");
    ConsoleCapture console;
    {
        LogFile log(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    (i % 2 ? printErr : printOut)("HX>thread " + std::to_string(t) + " line " + std::to_string(i) +
                                                 std::string(40, 'x'));
            });
        for (auto& thread : threads)
            thread.join();
    }
    printOut("HX>after the log closed");

    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 1u + 4 * 200);
    EXPECT_EQ(lines[0], "an earlier run");
    std::set<std::string> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string stream;
        const std::string text = textOf(lines[i], &stream);
        ASSERT_FALSE(text.empty()) << lines[i];
        const int number = std::stoi(text.substr(text.find(" line ") + 6));
        EXPECT_EQ(stream, number % 2 ? "err" : "out") << lines[i];
        EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
    }
    // The console got the same lines; the log none after it closed.
    EXPECT_EQ(console.lines(halvex::platform::Channel::Out).size(), 4u * 100 + 1);
}

TEST(LogFile, PassingTheLimitMovesTheFileToDotOneReplacingTheOlderOne) {
    TempDir dir;
    const std::string path = dir.file("bridge.log");
    constexpr int kLines = 50;  // about 15 to a file: three rotations and five lines after
    ConsoleCapture console;
    {
        LogFile log(path, 1000);
        for (int i = 0; i < kLines; ++i)
            printOut("HX>line " + std::to_string(i) + std::string(30, '.'));
    }
    EXPECT_EQ(console.err(), "");
    // Each file holds whole lines only, the newest in the file, the ones before in .1;
    // the oldest went with the first .1, replaced.
    const std::vector<std::string> current = linesOf(path);
    const std::vector<std::string> older = linesOf(path + ".1");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    std::vector<std::string> both = older;
    both.insert(both.end(), current.begin(), current.end());
    int expected = kLines - static_cast<int>(both.size());
    EXPECT_GT(expected, 0) << "nothing was rotated away";
    for (const std::string& line : both) {
        const std::string text = textOf(line);
        EXPECT_EQ(text.rfind("HX>line " + std::to_string(expected) + ".", 0), 0u) << line;
        ++expected;
    }
    std::ifstream olderFile(path + ".1", std::ios::binary | std::ios::ate);
    EXPECT_GE(static_cast<long>(olderFile.tellg()), 1000);
}

TEST(LogFile, AFileThatCannotBeOpenedIsAnErrorAtStart) {
    TempDir dir;
    try {
        LogFile log(dir.file("missing-folder/bridge.log"));
        FAIL() << "opened";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Unable to open the log file " + dir.file("missing-folder/bridge.log") + ": ", 0),
                  0u)
            << error.what();
    }
}

#ifndef _WIN32
// A disk that fills up: the write cut short is taken back, the failure is reported
// once, the console keeps every line, and the log is written again once there is room.
TEST(LogFile, AFailingWriteIsReportedOnceLeavesWholeLinesAndTheProgramGoesOn) {
    TempDir dir;
    const std::string path = dir.file("bridge.log");
    ConsoleCapture console;
    {
        LogFile log(path);
        printOut("HX>before the disk filled");
        const auto sizeBefore = linesOf(path).size();
        ASSERT_EQ(sizeBefore, 1u);
        {
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            halvex::test::FileSizeLimit full(static_cast<rlim_t>(in.tellg()) + 20);  // room for part of a line
            for (int i = 0; i < 5; ++i)
                printOut("HX>while the disk is full " + std::to_string(i) + std::string(60, '-'));
        }
        printOut("HX>after room was made");
    }
    const std::vector<std::string> err = console.lines(halvex::platform::Channel::Err);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].rfind("HX>ERROR>Unable to write the log file " + path + ": ", 0), 0u) << err[0];
    EXPECT_EQ(console.lines(halvex::platform::Channel::Out).size(), 7u);
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(textOf(lines[0]), "HX>before the disk filled");
    EXPECT_EQ(textOf(lines[1]), "HX>after room was made");
}
#endif

}  // namespace
