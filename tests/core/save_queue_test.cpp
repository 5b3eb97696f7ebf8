#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_writer.hpp"
#include "shell/save_queue.hpp"
#include "shell/shell_harness.hpp"
#include "support/test_support.hpp"

namespace vls::shell {
namespace {

using namespace std::chrono_literals;

// A disk that holds every write until the test lets it through, and
// remembers what was written in which order. A text "bad" fails, a text
// "throw" throws.
class HeldDisk {
public:
    SaveQueue::Writer writer() {
        return [this](const std::string& path, const std::string& text) -> Status {
            std::unique_lock lock(mutex_);
            ++started_;
            changed_.notify_all();
            changed_.wait(lock, [&]() { return open_; });
            writes_.emplace_back(path, text);
            if (text == "throw") throw std::runtime_error("disk on fire");
            if (text == "bad") return make_error("No space left on device (os error 28)");
            return {};
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `n` writes have begun (and are held, while closed).
    void wait_started(int n) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&]() { return started_ >= n; })) << "writes begun: " << started_;
    }
    std::vector<std::pair<std::string, std::string>> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int started_ = 0;
    std::vector<std::pair<std::string, std::string>> writes_;
};

// Every outcome each save was told, in the order told.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> told;  // label, "ok" or the failure
    SaveQueue::Done for_save(std::string label) {
        return [this, label](const Status& s) {
            std::lock_guard lock(mutex);
            told.emplace_back(label, s ? "ok" : s.message());
        };
    }
    std::vector<std::pair<std::string, std::string>> sorted() {
        std::lock_guard lock(mutex);
        auto copy = told;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
};

using Writes = std::vector<std::pair<std::string, std::string>>;

// A queue in front of a held disk; the queue goes first.
struct HeldQueue : ::testing::Test {
    HeldDisk disk;
    Outcomes outcomes;
    SaveQueue queue{disk.writer()};
};

TEST_F(HeldQueue, SavesThatPileUpBehindABusyDiskCollapseIntoTheNewest) {
    queue.save("p", "one", outcomes.for_save("1"));
    disk.wait_started(1);
    // The disk is busy with "one": these wait, and only the last is written.
    queue.save("p", "two", outcomes.for_save("2"));
    queue.save("p", "three", outcomes.for_save("3"));
    queue.save("p", "bad", outcomes.for_save("4"));
    EXPECT_TRUE(outcomes.sorted().empty()) << "a save was answered before its write";
    disk.open();
    queue.close();
    EXPECT_EQ(disk.writes(), (Writes{{"p", "one"}, {"p", "bad"}}));
    // The overtaken saves hear the outcome of the write that replaced them.
    const std::string full = "No space left on device (os error 28)";
    EXPECT_EQ(outcomes.sorted(), (Writes{{"1", "ok"}, {"2", full}, {"3", full}, {"4", full}}));
}

TEST_F(HeldQueue, TheLastSaveGivenIsTheLastWrittenAcrossPaths) {
    queue.save("first", "held", outcomes.for_save("0"));
    disk.wait_started(1);
    queue.save("a", "A1", outcomes.for_save("1"));
    queue.save("b", "B", outcomes.for_save("2"));
    queue.save("a", "A2", outcomes.for_save("3"));
    disk.open();
    queue.close();
    EXPECT_EQ(disk.writes(), (Writes{{"first", "held"}, {"b", "B"}, {"a", "A2"}}));
    EXPECT_EQ(outcomes.sorted(), (Writes{{"0", "ok"}, {"1", "ok"}, {"2", "ok"}, {"3", "ok"}}));
}

TEST_F(HeldQueue, WaitForReturnsOnlyOnceThatPathIsWritten) {
    queue.save("busy", "x", outcomes.for_save("x"));
    disk.wait_started(1);
    queue.wait_for("other");  // nothing of that path waits: at once

    std::atomic<bool> returned{false};
    std::thread reader([&]() {
        queue.wait_for("busy");
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "wait_for returned while the write was held";
    disk.open();
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(disk.writes(), (Writes{{"busy", "x"}}));
}

TEST_F(HeldQueue, CloseWritesWhatWaitsAndLaterSavesAreWrittenAtOnce) {
    queue.save("p", "first", outcomes.for_save("1"));
    disk.wait_started(1);
    queue.save("q", "second", outcomes.for_save("2"));
    disk.open();
    queue.close();
    EXPECT_EQ(disk.writes(), (Writes{{"p", "first"}, {"q", "second"}}));
    EXPECT_EQ(outcomes.sorted().size(), 2u);

    queue.save("r", "after", outcomes.for_save("3"));
    // Written and answered before save returned.
    EXPECT_EQ(disk.writes().back(), (std::pair<std::string, std::string>{"r", "after"}));
    EXPECT_EQ(outcomes.sorted().size(), 3u);
    queue.close();  // a second close is harmless
}

TEST_F(HeldQueue, AWriterThatThrowsFailsThatSaveAndTheQueueGoesOn) {
    disk.open();
    queue.save("p", "throw", outcomes.for_save("1"));
    queue.wait_for("p");
    queue.save("p", "fine", outcomes.for_save("2"));
    queue.close();
    EXPECT_EQ(outcomes.sorted(),
              (Writes{{"1", "the file could not be saved: the save failed unexpectedly: disk on fire"}, {"2", "ok"}}));
}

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
}  // namespace vls::shell
