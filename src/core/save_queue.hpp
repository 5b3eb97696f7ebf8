#pragma once
// Whole-file saves that the caller does not wait for: one writer thread
// takes them in order, and saves of one path that pile up while the disk is
// busy collapse into the newest text, so a burst of saves costs one write.
// The thread that serves the window only hands a text over and goes on.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace vls {

class SaveQueue {
public:
    // Puts `text` into the file `path`, whole, or fails with the text the
    // user sees. The shipped writer is write_file_replacing.
    using Writer = std::function<Status(const std::string& path, const std::string& text)>;
    // Told once how the save ended, on the writer thread.
    using Done = std::function<void(const Status&)>;

    explicit SaveQueue(Writer write);
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;
    ~SaveQueue();  // close()

    // Queues `text` for `path` and returns at once. `done` hears the outcome
    // of the write that put this text, or a newer text of the same path, on
    // disk: a save overtaken while it waited is answered with its
    // successor's write. Of the saves of one path the last one given is
    // always the last one written, whatever other paths were saved between.
    // When no writer thread can run (none could be started, or the queue
    // is closed), the save is written before this returns.
    void save(std::string path, std::string text, Done done);

    // Returns once no save of `path` is waiting or being written, so a read
    // that follows sees the last text saved before this call.
    void wait_for(const std::string& path);

    // Writes every waiting save, then ends and joins the writer thread.
    void close();

private:
    struct Pending {
        std::string path;
        std::string text;
        std::vector<Done> done;
    };

    void run();
    bool busy_with(const std::string& path) const;  // with mutex_ held

    Writer write_;
    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: work or closing
    std::condition_variable settled_;  // wait_for: a write ended
    std::deque<Pending> queue_;
    std::string writing_;  // the path being written, empty when none
    bool writing_now_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace vls
