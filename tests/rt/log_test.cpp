// tsan
// The program's standard-error writer: one line a second of each kind with the rest counted,
// nobody held up by a standard error that takes nothing, and the last lines written at the end.
#include "rt/log.hpp"
#include "support/stderr_pipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;
using testing_support::StderrPipe;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The counts in lines "<kind> (N more)" and "(N lines dropped: ...)".
std::uint64_t counted(const std::vector<std::string>& lines, const std::regex& form) {
    std::uint64_t n = 0;
    std::smatch m;
    for (const auto& l : lines)
        if (std::regex_match(l, m, form)) n += std::stoull(m[1]);
    return n;
}

TEST(Log, OfOneKindOneLineASecondIsWrittenAndTheRestCounted) {
    StderrPipe err(StderrPipe::Mode::Reading);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) rt::log_line("storm: a line", "storm " + std::to_string(i));
    rt::log_line("calm: a line", "calm");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(rt::flush_log(10s));
    const auto lines = lines_of(err.take());

    std::vector<std::string> storm;
    for (const auto& l : lines)
        if (l.rfind("storm ", 0) == 0) storm.push_back(l);
    ASSERT_FALSE(storm.empty());
    EXPECT_EQ(storm.front(), "storm 0");
    EXPECT_LE(storm.size(), static_cast<std::size_t>(seconds + 1));
    EXPECT_EQ(storm.size() + counted(lines, std::regex(R"(storm: a line \((\d+) more\))")), 2000u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "calm"), lines.end()) << "another kind has its own second";
    EXPECT_EQ(counted(lines, std::regex(R"(calm: a line \((\d+) more\))")), 0u);
}

TEST(Log, AStandardErrorThatTakesNothingHoldsUpNobodyAndWhatItMissedIsCounted) {
    constexpr int kLines = 1000;
    std::string text;
    {
        StderrPipe err(StderrPipe::Mode::Blocked);
        auto writing = std::async(std::launch::async, [] {
            for (int i = 0; i < kLines; ++i) rt::log_line("blocked " + std::to_string(i), "line " + std::to_string(i));
        });
        const bool returned = writing.wait_for(10s) == std::future_status::ready;
        EXPECT_FALSE(rt::flush_log(50ms)) << "nothing could have been written";
        err.unblock();
        EXPECT_TRUE(rt::flush_log(10s));
        text = err.take();
        ASSERT_TRUE(returned) << "log_line waited for standard error";
    }
    const auto lines = lines_of(text);
    std::size_t written = 0;
    for (const auto& l : lines) written += l.rfind("line ", 0) == 0;
    // What the writer had taken when standard error stopped, and a full queue behind it.
    EXPECT_LE(written, 2 * rt::LOG_LINES_WAITING) << "the queue is bounded";
    EXPECT_EQ(written + counted(lines, std::regex(R"(\((\d+) lines dropped: standard error did not take them\))")),
              static_cast<std::size_t>(kLines));
    EXPECT_EQ(lines.front(), "line 0");
}

// Kinds made up on the fly (a caller that puts a changing text in its kind) while standard error
// takes nothing: the writer keeps a bounded number of kinds, the lines beyond them go under one
// kind of their own, and every line is written or counted once standard error takes them.
TEST(Log, TheKindsKeptAreBoundedAndTheRestShareOneKind) {
    constexpr std::size_t kKinds = 200'000;
    std::string text;
    std::size_t kept_most = 0;
    {
        StderrPipe err(StderrPipe::Mode::Blocked);
        rt::log_line("blocked: first", "first");  // the writer now waits on standard error
        for (std::size_t i = 0; i < kKinds; ++i) {
            rt::log_line("made up " + std::to_string(i), "made up line " + std::to_string(i));
            if (i % 1000 == 0) kept_most = std::max(kept_most, rt::log_kinds_kept());
        }
        kept_most = std::max(kept_most, rt::log_kinds_kept());
        err.unblock();
        EXPECT_TRUE(rt::flush_log(20s));
        text = err.take();
    }
    EXPECT_LE(kept_most, rt::LOG_KINDS_MOST + 1) << "one more: the kind the others share";
    const auto lines = lines_of(text);
    std::size_t written = 0;
    for (const auto& l : lines) written += l.rfind("made up line ", 0) == 0;
    const auto more = counted(lines, std::regex(R"(made up \d+ \((\d+) more\))"));
    const auto shared = counted(lines, std::regex(std::string(rt::LOG_OTHER_KINDS) + R"( \((\d+) more\))"));
    const auto dropped = counted(lines, std::regex(R"(\((\d+) lines dropped: standard error did not take them\))"));
    EXPECT_EQ(more, 0u) << "each made-up kind had one line";
    EXPECT_GE(shared, kKinds - rt::LOG_KINDS_MOST - 1) << "the lines beyond the bound went under one kind";
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(written + shared + dropped, kKinds) << "every line is written or counted";
}

TEST(LogDeathTest, WhatWaitsIsWrittenWhenTheProgramEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (int i = 0; i < 3; ++i) rt::log_line("end: a line", "ending " + std::to_string(i));
            rt::log_line("end: last words", "the last line");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "ending 0\n(.|\n)*the last line\n(.|\n)*end: a line \\(2 more\\)");
}

}  // namespace
