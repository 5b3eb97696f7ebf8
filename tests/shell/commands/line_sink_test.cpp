/*
 * Eight threads emit 300 proxy-progress events each into one LineSink over a temporary file, while
 * the main thread writes one "ok null" line. The file is then read back, and every line must be
 * that answer or one whole event.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/commands/line_sink.hpp"

namespace vls::commands {
namespace {

TEST(LineSink, ConcurrentEventsStayWholeLines) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    {
        // The sink goes out of scope before the file is rewound and read.
        LineSink sink(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&sink, t] {
                const std::string pad(200, static_cast<char>('a' + t));
                for (int i = 0; i < kEach; ++i)
                    sink.emit("proxy-progress", "{\"i\":" + std::to_string(t * kEach + i) + ",\"p\":\"" + pad + "\"}");
            });
        }
        sink.line("ok", "null");
        for (auto& th : threads) th.join();
    }
    std::rewind(file);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
    std::fclose(file);

    std::istringstream lines(text);
    // The back-reference \2{199} requires all 200 pad characters to be the same letter, so a line
    // spliced from two threads fails to match.
    const std::regex event_line(R"(event proxy-progress \{"i":([0-9]+),"p":"([a-h])\2{199}"\})");
    std::set<int> seen;
    int ok_lines = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == "ok null") {
            ++ok_lines;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, event_line)) << line.substr(0, 80);
        const int i = std::stoi(m[1]);
        // Index i came from thread i / 300; for example, 650 came from thread 2, whose letter is
        // 'c'.
        EXPECT_EQ(m[2].str()[0], static_cast<char>('a' + i / kEach));
        seen.insert(i);
    }
    EXPECT_EQ(ok_lines, 1);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vls::commands
