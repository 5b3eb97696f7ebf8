/*
 * Checks how the window recovers when the interface's web process ends. PageRecovery::after_end is
 * given the time of each end and returns a reload delay and whether to drop the GPU; ends that
 * come quickly one after another back off. page_end_line words the log line for an end and its
 * recovery. only_software_gl and choose_drawing decide between GPU and software drawing from an
 * optional setting string and a dri folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "shell/window/page_recovery.hpp"
#include "support/test_support.hpp"

namespace vls::window {
namespace {

using namespace std::chrono_literals;
using Clock = PageRecovery::Clock;

TEST(PageRecovery, AnEndNowAndThenReloadsAtOnceAsItWas) {
    PageRecovery recovery;
    const Clock::time_point t0{};
    // Ends 31 s or more apart each count as a lone end, so none of them waits or drops the GPU.
    for (auto at : {t0, t0 + 31s, t0 + 10min}) {
        const Recovery r = recovery.after_end(at);
        EXPECT_EQ(r.delay, 0ms);
        EXPECT_FALSE(r.without_gpu);
    }
}

TEST(PageRecovery, QuickEndsWaitLongerEachTimeAndDropTheGpu) {
    PageRecovery recovery;
    Clock::time_point at{};
    // After the first quick end the delay doubles from 1 s (1, 2, 4, 8, 16) and is then held at 30
    // s instead of reaching 32 s.
    const std::chrono::milliseconds expected[] = {0ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Recovery r = recovery.after_end(at);
        EXPECT_EQ(r.delay, expected[i]) << "end " << i + 1;
        EXPECT_EQ(r.without_gpu, i > 0) << "end " << i + 1;
        // Each next end comes 5 s after the reload. For example, after the 4 s delay the next end
        // is 9 s after the previous one, which still counts as quick.
        at += expected[i] + 5s;  // the reloaded page lives a few seconds
    }
    // A page that then lives longer starts a fresh run.
    const Recovery calm = recovery.after_end(at + 31s);
    EXPECT_EQ(calm.delay, 0ms);
    EXPECT_FALSE(calm.without_gpu);
}

TEST(PageRecovery, TheLogLineSaysWhyAndWhatFollows) {
    struct Case {
        PageEnd end;
        Recovery recovery;
        std::string line;
    };
    // A default Recovery (no delay, GPU kept) gives a line with no delay or GPU suffix. A 4 s
    // delay without the GPU appends both to the line.
    const Case cases[] = {
        {PageEnd::crashed, {}, "the interface's web process crashed; reloading the interface"},
        {PageEnd::out_of_memory, {}, "the interface's web process went over its memory limit; reloading the interface"},
        {PageEnd::ended_by_request, {4s, true},
         "the interface's web process was ended on request; reloading the interface in 4 s, drawn without the GPU"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_end_line(c.end, c.recovery), c.line);
}

TEST(Drawing, SoftwareOnlyMachinesDrawWithoutTheGpuUnlessTold) {
    test::ScratchDir with_gpu;
    test::write_file(with_gpu.file("card0"), "");
    test::write_file(with_gpu.file("renderD128"), "");
    test::ScratchDir cards_only;
    test::write_file(cards_only.file("card0"), "");
    struct Case {
        std::optional<std::string> libgl_software;
        std::filesystem::path dri;
        bool software_only;
    };
    // A setting of "1" or "true" forces software drawing, while "0", "false" or no setting leave
    // the choice to the dri folder. A folder with card0 but no renderD128, or a folder that does
    // not exist, means software only.
    const Case cases[] = {
        {std::nullopt, with_gpu.path(), false},
        {std::string("0"), with_gpu.path(), false},
        {std::string("false"), with_gpu.path(), false},
        {std::string("1"), with_gpu.path(), true},
        {std::string("true"), with_gpu.path(), true},
        {std::nullopt, cards_only.path(), true},
        {std::nullopt, with_gpu.file("missing"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(only_software_gl(c.libgl_software, c.dri), c.software_only)
            << c.libgl_software.value_or("<unset>") << " " << c.dri;

    // With no setting, the detected flag decides. "on" and "off" override detection in either
    // direction. "maybe" on a machine with a GPU still gives the GPU.
    EXPECT_EQ(choose_drawing(std::nullopt, true), Drawing::without_gpu);
    EXPECT_EQ(choose_drawing(std::nullopt, false), Drawing::gpu);
    EXPECT_EQ(choose_drawing(std::string("on"), true), Drawing::gpu);
    EXPECT_EQ(choose_drawing(std::string("off"), false), Drawing::without_gpu);
    EXPECT_EQ(choose_drawing(std::string("maybe"), false), Drawing::gpu);
}

}  // namespace
}  // namespace vls::window
