#pragma once
// A disk for the save queue's tests that holds every write until the test
// lets it through.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/save_queue.hpp"

namespace vls::test {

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

using Writes = std::vector<std::pair<std::string, std::string>>;

}  // namespace vls::test
