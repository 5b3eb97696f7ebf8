#include "core/save_queue.hpp"

#include <algorithm>
#include <exception>
#include <system_error>


namespace vls {
namespace {

constexpr const char* kUnexpectedFailure = "the file could not be saved: the save failed unexpectedly";

Status write_guarded(const SaveQueue::Writer& write, const std::string& path, const std::string& text) {
    try {
        return write(path, text);
    } catch (const std::exception& e) {
        return make_error(std::string(kUnexpectedFailure) + ": " + e.what());
    } catch (...) {
        return make_error(kUnexpectedFailure);
    }
}

void tell(const std::vector<SaveQueue::Done>& done, const Status& outcome) {
    for (const auto& d : done)
        if (d) d(outcome);
}

}  // namespace

SaveQueue::SaveQueue(Writer write) : write_(std::move(write)) {}

SaveQueue::~SaveQueue() { close(); }

void SaveQueue::save(std::string path, std::string text, Done done) {
    std::unique_lock lock(mutex_);
    if (!closed_ && !thread_.joinable()) {
        try {
            thread_ = std::thread([this]() { run(); });
        } catch (const std::system_error&) {
            // Without a writer thread the save still happens, only not in
            // the background.
        }
    }
    if (closed_ || !thread_.joinable()) {
        lock.unlock();
        const Status outcome = write_guarded(write_, path, text);
        if (done) done(outcome);
        return;
    }
    // The older text of this path will never be written: its caller hears
    // the outcome of the newer one. Moving the path to the back keeps the
    // last save given the last one written, also when two spellings of a
    // path name one file.
    std::vector<Done> waiting;
    const auto older = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.path == path; });
    if (older != queue_.end()) {
        waiting = std::move(older->done);
        queue_.erase(older);
    }
    waiting.push_back(std::move(done));
    queue_.push_back(Pending{std::move(path), std::move(text), std::move(waiting)});
    wake_.notify_one();
}

bool SaveQueue::busy_with(const std::string& path) const {
    if (writing_now_ && writing_ == path) return true;
    return std::any_of(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.path == path; });
}

void SaveQueue::wait_for(const std::string& path) {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&]() { return !busy_with(path); });
}

void SaveQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SaveQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&]() { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closed, and everything written
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        writing_ = next.path;
        writing_now_ = true;
        lock.unlock();
        const Status outcome = write_guarded(write_, next.path, next.text);
        tell(next.done, outcome);
        lock.lock();
        writing_now_ = false;
        writing_.clear();
        settled_.notify_all();
    }
}

}  // namespace vls
