#pragma once
// Events as text lines, for headless runs: "event {name} {payload}". Job
// threads emit concurrently; each line is written whole under one lock.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/events.hpp"

namespace vls::commands {

class LineSink : public EventSink {
public:
    explicit LineSink(std::FILE* out) : out_(out) {}

    void emit(std::string_view event, const std::string& payload_json) override;

    // One "{head} {json}" line, under the same lock as the events.
    void line(std::string_view head, std::string_view json);

private:
    std::FILE* out_;
    std::mutex mutex_;
};

}  // namespace vls::commands
