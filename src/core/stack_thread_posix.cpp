/*
 * Runs a function on a POSIX thread whose stack size is set through a thread attribute, then joins
 * it, turning any setup failure into an error.
 */
#include <pthread.h>

#include "core/platform.hpp"
#include "core/stack_thread.hpp"

namespace vls {
namespace {

void* run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return make_error(platform::os_error_text(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    // The function is passed by address, which holds because the join below keeps `work` alive
    // until the thread ends.
    if (rc == 0) rc = pthread_create(&thread, &attr, run_work, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) return make_error(platform::os_error_text(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace vls
