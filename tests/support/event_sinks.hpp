#pragma once
// Event sinks for tests: one that keeps every event as "name payload", one
// that keeps names and payloads apart and can be waited on or react to an
// event, and one whose listener is gone (every emit throws).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

class EventLog : public EventSink {
public:
    // Runs on the emitting thread, after the event is recorded and before the
    // emitter goes on.
    std::function<void(const nlohmann::json&)> on_event;

    void emit(std::string_view event, const std::string& payload) override {
        {
            std::lock_guard lock(mutex_);
            names_.emplace_back(event);
            payloads_.push_back(payload);
        }
        changed_.notify_all();
        if (on_event) on_event(nlohmann::json::parse(payload));
    }
    std::vector<std::string> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    // Waits until `enough` holds for the payloads seen so far.
    template <class Pred>
    bool wait_until(Pred enough, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return enough(payloads_); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<std::string> payloads_;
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
