#pragma once
#include <string>
#include <string_view>

namespace vls {

// Where progress events go. Any thread may emit; the payload is JSON text of
// an object whose keys are in ascending order.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace vls
