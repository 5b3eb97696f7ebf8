/*
 * Checks the automation helpers: the switch is recognised only as an exact argument after argv[0],
 * and a scripted dialog answer is read from an optional string and turned into the JSON a dialog
 * returns. A version string is split into three unsigned numbers.
 */
#include "shell/window/automation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vls::window {
namespace {

// Builds a null-terminated argv that points into the strings' own buffers, as main would receive
// it, so args must outlive the call; argc leaves out the trailing null.
bool requested(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return automation_requested(static_cast<int>(args.size()), argv.data());
}

TEST(Automation, OnlyTheExactSwitchAfterTheProgramNameTurnsItOn) {
    EXPECT_FALSE(requested({"vorlanestudio"}));
    EXPECT_TRUE(requested({"vorlanestudio", "--automation"}));
    EXPECT_TRUE(requested({"vorlanestudio", "--sync", "--automation"}));
    EXPECT_FALSE(requested({"--automation"}));  // the program's own name
    EXPECT_FALSE(requested({"vorlanestudio", "--automation=1"}));
    EXPECT_FALSE(requested({"vorlanestudio", "-automation"}));
}

TEST(Automation, ScriptedAnswersOfTheDialogs) {
    EXPECT_FALSE(scripted_answer(std::nullopt).has_value());
    EXPECT_FALSE(scripted_answer(std::string()).has_value());

    const auto cancelled = scripted_answer(std::string("cancel"));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_EQ(scripted_answer_json(*cancelled, false), "null");
    EXPECT_EQ(scripted_answer_json(*cancelled, true), "null");

    // The quotes in the path check the JSON escaping. With the multiple flag the single path is
    // wrapped in an array, while a cancel gives null either way.
    const auto chosen = scripted_answer(std::string("/tmp/a \"b\"/clip.mp4"));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_FALSE(chosen->cancelled);
    EXPECT_EQ(scripted_answer_json(*chosen, false), R"("/tmp/a \"b\"/clip.mp4")");
    EXPECT_EQ(scripted_answer_json(*chosen, true), R"(["/tmp/a \"b\"/clip.mp4"])");
}

TEST(Automation, VersionNumbers) {
    EXPECT_EQ(version_numbers("0.1.0"), (std::array<unsigned, 3>{0, 1, 0}));
    EXPECT_EQ(version_numbers("12.34.56"), (std::array<unsigned, 3>{12, 34, 56}));
    EXPECT_EQ(version_numbers("2.5"), (std::array<unsigned, 3>{2, 5, 0}));
    // A part that is not a number counts as 0, and so does a missing part: "1.x.3" gives {1,0,3}
    // and "2.5" gives {2,5,0}.
    EXPECT_EQ(version_numbers("1.x.3"), (std::array<unsigned, 3>{1, 0, 3}));
    EXPECT_EQ(version_numbers(""), (std::array<unsigned, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace vls::window
