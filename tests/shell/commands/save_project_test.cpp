// save_project hands its text to the save queue: the caller goes on, and a
// load of the same file waits for what was handed over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/commands/command_harness.hpp"
#include "core/held_disk.hpp"
#include "core/json_writer.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

using test::HeldDisk;
using test::Writes;

// The window's thread hands save_project over and goes on: the call is
// answered only once the held disk lets the write through.
TEST(SaveProjectCommand, AnswersOnceWrittenWithoutHoldingTheCaller) {
    test::ScratchDir dir;
    HeldDisk disk;
    test::Harness h;
    SaveQueue held(disk.writer());
    AppHandle app{h.sink, h.scan_state, h.proxy_state, h.runtime, &held};
    auto answers = std::make_shared<test::Answers>();
    const nlohmann::json args = {{"dir", dir.path().string()}, {"json", "{\"events\":[1]}"}};
    ASSERT_TRUE(dispatch_command(Call{"save_project", args, [answers](const Reply& r) { answers->take(r); }, app}));
    disk.wait_started(1);
    EXPECT_EQ(answers->count(), 0u);
    disk.open();
    EXPECT_EQ(test::show(answers->wait_first()), "ok null");
    EXPECT_EQ(disk.writes(), (Writes{{dir.file("project.json"), "{\"events\":[1]}"}}));
}

TEST(SaveProjectCommand, ALoadRightAfterSavesSeesTheLastText) {
    test::ScratchDir dir;
    test::Harness h;
    std::vector<std::shared_ptr<test::Answers>> saves;
    for (int i = 0; i < 20; ++i) {
        saves.push_back(std::make_shared<test::Answers>());
        const nlohmann::json args = {{"dir", dir.path().string()}, {"json", "{\"step\":" + std::to_string(i) + "}"}};
        ASSERT_TRUE(dispatch_command(h.make_call("save_project", args, saves.back())));
    }
    // Not waiting for any save's answer.
    EXPECT_EQ(test::show(h.call("load_project", {{"dir", dir.path().string()}})), "ok " + json_quote("{\"step\":19}"));
    for (const auto& answers : saves) EXPECT_EQ(test::show(answers->wait_first()), "ok null");
    h.saves.close();
    for (const auto& answers : saves) EXPECT_EQ(answers->count(), 1u);
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"project.json"});
}

}  // namespace
}  // namespace vls
