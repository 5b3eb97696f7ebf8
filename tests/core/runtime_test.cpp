/*
 * Checks JobRuntime: run_blocking returns a job's Result, and turns a thrown exception into a
 * failure that names the task's number. spawn queues work that wait_idle waits for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/runtime.hpp"

namespace vls {
namespace {

TEST(JobRuntime, BlockingJobReturnsItsResult) {
    JobRuntime runtime;
    auto ok = runtime.run_blocking([] { return Result<int>(42); });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 42);
    auto failed = runtime.run_blocking([] { return Result<int>(make_error("ffprobe failed: x")); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "ffprobe failed: x");
}

// Tasks are numbered from 1 in the order run. With std::exception, the message is quoted with its
// own quotes escaped; with any other thrown value there is only "task N panicked".
TEST(JobRuntime, JobThatThrowsFailsWithTextNamingTheJob) {
    JobRuntime runtime;
    auto first = runtime.run_blocking([]() -> Status { throw std::runtime_error("boom \"quoted\""); });
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.message(), R"(task 1 panicked with message "boom \"quoted\"")");
    auto second = runtime.run_blocking([]() -> Status { throw 7; });
    EXPECT_EQ(second.message(), "task 2 panicked");
}

// Each spawned task itself calls run_blocking on the same runtime, and wait_idle must not return
// before all 16 add their 1. The throwing task is spawned last; leaving the scope must not crash,
// and `ran` must stay 16.
TEST(JobRuntime, EverySpawnedTaskRunsBeforeWaitIdleReturns) {
    std::atomic<int> ran{0};
    {
        JobRuntime runtime;
        for (int i = 0; i < 16; ++i)
            ASSERT_TRUE(runtime.spawn([&] {
                auto r = runtime.run_blocking([] { return Result<int>(1); });
                ran += *r;
            }));
        runtime.wait_idle();
        EXPECT_EQ(ran.load(), 16);
        // A task that throws does not take the runtime down.
        ASSERT_TRUE(runtime.spawn([] { throw std::runtime_error("lost"); }));
    }
    EXPECT_EQ(ran.load(), 16);
}

}  // namespace
}  // namespace vls
