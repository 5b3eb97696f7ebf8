#pragma once
// Child processes, the one way this application starts programs. A child is
// always given an argument vector (no shell is ever involved, so no argument
// text is interpreted), each standard stream is chosen explicitly by the kind
// of run, and every child is waited for, also when its owner gives up early.
//
// Every child reads its standard input from the null device, whatever the
// kind of run: nothing typed into the application's terminal reaches a tool.
// Three kinds of run:
//   collecting  stdout and stderr piped and read together until both end,
//               then the child is waited for;
//   streaming   stdout piped and read by the caller as it comes, stderr
//               drained on a thread of its own so the child never blocks on
//               it; can be killed;
//   discarding  stdout and stderr to the null device; the child is only
//               waited for.
//
// Each child leads a process group of its own. Killing a child (a cancel,
// a failed read, end_all_children) kills its whole group, and so does a
// child's end by failure, so that what a wrapper script started ends with
// it. The group is only signalled while the child is not yet reaped, so its
// id cannot have been given to another process.
//
// A process can leave the child's group (a wrapper that runs its tool under
// `setsid` or `timeout`) and hold the child's pipes open after the child
// has ended. The pipes of a child that was killed are therefore read only
// up to what they hold once it is gone (all that the child itself wrote),
// and those of a child that failed for half a second more at most (what a
// wrapper's filter of its messages still passes on); only a child that
// ended with success has its pipes read to their end, for what it handed
// work on to may still be writing its output there.
//
// A child gets its three standard streams and the descriptors it is
// handed, nothing else: descriptors that the application inherited or
// opened without close-on-exec stay behind.
//
// Every child is ended (SIGKILL) when the thread that started it ends, so a
// tool never outlives an application that is killed or crashes. Each job
// starts its children on its own thread and waits for them there, so the
// signal only ever reaches a child whose application is gone. That signal
// reaches the child alone: a tool that a wrapper started without exec lives
// on unless the wrapper passes the end on.
//
// The operating-system code lives in process_posix.cpp; a Windows build adds
// process_win.cpp behind this same header (children created without a
// console window there).
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vls::process {

// How a run ended. `code` is the exit status, the signal number or the
// system error number, according to `kind`.
struct Outcome {
    enum class Kind {
        exited,           // the child ended by itself with status `code`
        signaled,         // the child was ended by signal `code`
        failed_to_start,  // no child: the system refused with error `code`
        lost,             // reading its output or waiting for it failed with error `code`
    };
    Kind kind = Kind::failed_to_start;
    int code = 0;

    static Outcome exited_with(int status) { return {Kind::exited, status}; }
    static Outcome signaled_by(int signal) { return {Kind::signaled, signal}; }
    static Outcome not_started(int os_error) { return {Kind::failed_to_start, os_error}; }
    static Outcome lost_with(int os_error) { return {Kind::lost, os_error}; }

    // A child ran and its status is 0; anything else is failure.
    bool success() const { return kind == Kind::exited && code == 0; }
    // The child ran to an end (by status or signal), so its outputs are whole.
    bool ran() const { return kind == Kind::exited || kind == Kind::signaled; }
};

// Argument texts as the caller holds them; owned or borrowed, each reaches the
// child as exactly one argument.
class Args {
public:
    Args(std::span<const std::string> owned) {
        texts_.reserve(owned.size());
        for (const auto& a : owned) texts_.emplace_back(a);
    }
    Args(const std::vector<std::string>& owned) : Args(std::span<const std::string>(owned)) {}
    Args(std::initializer_list<std::string_view> borrowed) : texts_(borrowed.begin(), borrowed.end()) {}
    Args(std::span<const std::string_view> borrowed) : texts_(borrowed.begin(), borrowed.end()) {}

    std::span<const std::string_view> texts() const { return texts_; }

private:
    std::vector<std::string_view> texts_;
};

// The result of a collecting run: the end of the child and everything it
// wrote. When `end.ran()` is false the outputs are whatever had arrived.
struct Collected {
    Outcome end;
    std::string out;
    std::string err;
};

// Kills every child still running (SIGKILL, with its group) and every child
// started from now on, for a process that is about to end without waiting
// for its jobs: no tool may outlive the application. Children already waited for are
// never touched, so a reused process id is never hit.
void end_all_children();

// Collecting run of `program` (a path, or a bare name searched on the PATH).
// The descriptors in `kept_open` stay open in the child (every other one of
// ours is closed there), so that what they hold, such as a lock, lasts until
// the child has ended too.
Collected run_collecting(std::string_view program, const Args& args, std::span<const int> kept_open = {});

// Discarding run: the child's outputs go nowhere; answers how it ended.
Outcome run_discarding(std::string_view program, const Args& args);

// Streaming run. The child starts in the constructor; `started()` tells
// whether it did. Reading happens on the owner's thread; `kill()` may be
// called from any thread. The destructor kills a child that was not waited
// for and then waits for it, so no child outlives its owner.
class StreamingRun {
public:
    // The descriptors in `kept_open` stay open in the child, as for a
    // collecting run.
    StreamingRun(std::string_view program, const Args& args, std::span<const int> kept_open = {});
    ~StreamingRun();
    StreamingRun(const StreamingRun&) = delete;
    StreamingRun& operator=(const StreamingRun&) = delete;

    bool started() const;
    // The system error of a failed start, else 0.
    int start_error() const;
    // Process id of the child (diagnostics), or -1 when it did not start.
    int pid() const;

    // Reads exactly `size` bytes of stdout unless it ends first; answers how
    // many were read (less than `size` only at the end of the stream or on a
    // read failure, see `read_error`).
    std::size_t read_exact(void* data, std::size_t size);

    // Reads one line of stdout into `line` without its '\n' (a '\r' before
    // it is kept). A last line without '\n' still counts. Answers false at
    // the end of the stream, with `line` empty.
    bool read_line(std::string& line);

    // The system error that ended reading early, or 0.
    int read_error() const;

    // Ends the child and its group with SIGKILL if it has not been waited for
    // yet; reading then stops once the child is gone, whoever else holds its
    // pipes. Safe from any thread and more than once.
    void kill();

    // Stops reading stdout (a child still writing then gets a broken pipe),
    // collects the rest of stderr and waits for the child. Later calls answer
    // the same outcome.
    Outcome wait();

    // Everything the child wrote to stderr; complete once `wait()` returned.
    const std::string& stderr_text() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vls::process
