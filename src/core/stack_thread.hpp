#pragma once
// A thread with a stack of a chosen size, started and joined in one call.
#include <cstddef>
#include <functional>

#include "core/result.hpp"

namespace vls {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails, without running `work`, with the system's error text when no such
// thread can be started.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace vls
