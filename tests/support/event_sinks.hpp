#pragma once
// Event sinks for tests: one that keeps every event as "name payload", and
// one whose listener is gone (every emit throws).
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"

namespace vls::test {

class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, const std::string& payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(event) + " " + payload_json);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class ThrowingSink : public EventSink {
public:
    std::atomic<int> calls{0};
    void emit(std::string_view, const std::string&) override {
        ++calls;
        throw std::runtime_error("listener gone");
    }
};

}  // namespace vls::test
