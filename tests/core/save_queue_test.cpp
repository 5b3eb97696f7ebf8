/*
 * Checks SaveQueue against HeldDisk, which holds each write until the test opens it. The usual
 * steps are: save, wait until the disk has begun that write, queue more saves while it is held,
 * then open the disk and close the queue. Saves that wait for the same path collapse into the
 * newest one. Every save's Done callback still hears an outcome, which Outcomes collects across
 * threads, and close writes whatever is waiting.
 */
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

#include "core/save_queue.hpp"
#include "core/held_disk.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

using namespace std::chrono_literals;

using test::HeldDisk;

// Every outcome each save was told, in the order told.
struct Outcomes {
    // Guards `told`, because callbacks may come from the queue's writing thread.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> told;  // label, "ok" or the failure
    // The label is copied into the callback, so each save reports under its own name.
    SaveQueue::Done for_save(std::string label) {
        return [this, label](const Status& s) {
            std::lock_guard lock(mutex);
            told.emplace_back(label, s ? "ok" : s.message());
        };
    }
    // Outcomes arrive in no fixed order across saves, so tests compare a sorted copy.
    std::vector<std::pair<std::string, std::string>> sorted() {
        std::lock_guard lock(mutex);
        auto copy = told;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
};

using test::Writes;

// A queue in front of a held disk; the queue goes first.
struct HeldQueue : ::testing::Test {
    HeldDisk disk;
    Outcomes outcomes;
    // Declared after `disk`, so the disk exists when the queue takes its writer and is still there
    // while the queue shuts down.
    SaveQueue queue{disk.writer()};
};

// Four saves on one path produce two writes. "one" is already running, and "bad" replaces "two"
// and "three". So saves 2 to 4 all get the disk-full failure and only save 1 gets ok.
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

// A2 replaces A1 but is written after B, so order follows the newest save of each path. "1" is
// told ok, because the write of A2 succeeded.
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
    // Gives wait_for time to return too early if it would, while the disk still holds the write.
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

    // Once the queue is closed, save writes on the calling thread and calls Done before it
    // returns.
    queue.save("r", "after", outcomes.for_save("3"));
    // Written and answered before save returned.
    EXPECT_EQ(disk.writes().back(), (std::pair<std::string, std::string>{"r", "after"}));
    EXPECT_EQ(outcomes.sorted().size(), 3u);
    queue.close();  // a second close is harmless
}

// The exception from the writer becomes this failure text. wait_for makes sure "throw" is written
// before "fine" is queued, so the second save cannot replace the first.
TEST_F(HeldQueue, AWriterThatThrowsFailsThatSaveAndTheQueueGoesOn) {
    disk.open();
    queue.save("p", "throw", outcomes.for_save("1"));
    queue.wait_for("p");
    queue.save("p", "fine", outcomes.for_save("2"));
    queue.close();
    EXPECT_EQ(outcomes.sorted(),
              (Writes{{"1", "the file could not be saved: the save failed unexpectedly: disk on fire"}, {"2", "ok"}}));
}

}  // namespace
}  // namespace vls
