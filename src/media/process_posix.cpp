#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "core/platform.hpp"
#include "media/process.hpp"

extern char** environ;

namespace vls::process {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

enum class Output { pipe, null_device };

struct Spawned {
    pid_t pid = -1;
    int error = 0;   // system error of a failed start
    int out_fd = -1; // read end of stdout, when piped
    int err_fd = -1; // read end of stderr, when piped
    int pidfd = -1;  // readable once the child has ended; -1 where the system has none
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Ends a child and everything it started that is still in its process
// group (a wrapper's own ffmpeg, say). Only called while the child is not
// yet reaped: until then its id, and so its group's id, cannot be given to
// another process.
void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

Outcome decode_status(int status) {
    if (WIFEXITED(status)) return Outcome::exited_with(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return Outcome::signaled_by(WTERMSIG(status));
    return Outcome::lost_with(ECHILD);
}

// How the child has ended, without reaping it; nothing while it runs. Only
// for a child not yet reaped (its id is still ours).
std::optional<Outcome> peek_end(pid_t pid) {
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno != EINTR) return Outcome::lost_with(errno);
    }
    if (info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) return Outcome::exited_with(info.si_status);
    return Outcome::signaled_by(info.si_status);
}

// A descriptor that becomes readable when the child ends, so that a reader
// of its pipes notices the end even while something else holds them open.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by itself
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

// The bytes that `fd` holds right now.
std::size_t pending_bytes(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

// Reads what `fd` holds right now into `sink` and nothing more: once a child
// has ended, what it wrote is all in its pipes, while a process that escaped
// its group (a wrapper's `setsid ffmpeg`) may hold them open and write on
// for as long as it runs.
void drain_pending(int fd, std::string& sink) {
    std::size_t left = pending_bytes(fd);
    char buf[kChunk];
    while (left > 0) {
        const ssize_t n = ::read(fd, buf, std::min(left, sizeof buf));
        if (n > 0) {
            sink.append(buf, static_cast<std::size_t>(n));
            left -= static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

// The children not yet reaped, so that a process ending at once can end
// them too. A process id leaves the set under the same lock as it is reaped.
struct LiveChildren {
    std::mutex mutex;
    std::set<pid_t> pids;
    bool ending = false;
};

LiveChildren& live_children() {
    static LiveChildren children;
    return children;
}

void track_child(pid_t pid) {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    if (live.ending)
        kill_group(pid);
    else
        live.pids.insert(pid);
}

Outcome reap(pid_t pid) {
    // Wait for the end first without reaping: until it is reaped the id
    // cannot be given away, so end_all_children() may still signal it.
    siginfo_t info;
    bool ended = false;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
            ended = true;
            break;
        }
        if (errno != EINTR) break;  // waitpid below reports the error
    }
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    // A run that failed leaves nothing behind: what the child started and
    // left running in its group ends with it.
    if (ended && !(info.si_code == CLD_EXITED && info.si_status == 0)) kill_group(pid);
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            live.pids.erase(pid);
            return decode_status(status);
        }
        if (errno != EINTR) {
            if (errno == ECHILD) live.pids.erase(pid);
            return Outcome::lost_with(errno);
        }
    }
}

// The files that starting `program` tries, in order, as the PATH search of
// execvp would: a name with a slash is tried alone, a bare name in every
// folder of PATH (an empty entry is the current folder).
std::vector<std::string> program_candidates(std::string_view program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string_view::npos) return {std::string(program)};
    const char* search = std::getenv("PATH");
    const std::string_view folders = search ? search : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t at = 0;
    for (;;) {
        const auto colon = folders.find(':', at);
        const std::string_view folder = folders.substr(at, colon == std::string_view::npos ? colon : colon - at);
        candidates.push_back(folder.empty() ? std::string(program) : std::string(folder) + "/" + std::string(program));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    return candidates;
}

// A pipe whose ends are close-on-exec and clear of the standard streams,
// which the child's own take the place of.
bool open_pipe(int (&ends)[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    for (int& end : ends) end = platform::clear_of_standard_streams(end);
    if (ends[0] >= 0 && ends[1] >= 0) return true;
    const int error = errno;
    for (int& end : ends) close_fd(end);
    errno = error;
    return false;
}

// Marks every descriptor from 3 on close-on-exec: the child gets its
// standard streams and what it is handed, nothing that the application
// inherited or opened without the mark. Only system calls, as between a
// fork and an exec everything must be.
bool close_all_on_exec() {
#ifdef SYS_close_range
    constexpr unsigned kCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
    if (::syscall(SYS_close_range, 3u, ~0u, kCloexec) == 0) return true;
#endif
    // An older system: every number up to the limit on open descriptors.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t most = limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : std::min<rlim_t>(limit.rlim_cur, 1u << 20);
    for (rlim_t fd = 3; fd < most; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    return true;
}

// Makes `from` the child's descriptor `to`, open across exec.
bool place_fd(int from, int to) {
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) == to;
}

bool open_null_as(int to, int flags) {
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool placed = place_fd(fd, to);
    if (fd != to) ::close(fd);
    return placed;
}

// The child's side of a start, between fork and exec. Only system calls
// happen here: another thread of the parent may have held a lock of the
// allocator at the moment of the fork.
[[noreturn]] void become_child(pid_t parent, const std::vector<const char*>& candidates, char* const* argv,
                               Output out, Output err, int out_fd, int err_fd, std::span<const int> kept_open,
                               int report_fd) {
    auto fail = [report_fd](int error) {
        (void)!::write(report_fd, &error, sizeof error);
        ::_exit(127);
    };
    // The child ends with the thread that started it: a job thread waits for
    // every child it starts, so this only fires when the application itself
    // is gone (killed or crashed), and no tool goes on writing into its files.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    // A group of its own, so that a cancel or a failure ends whatever the
    // tool starts too (a wrapper script's ffmpeg); the parent sets the same
    // group, whichever of the two runs first.
    if (::setpgid(0, 0) != 0) fail(errno);

    // No tool reads the application's standard input: a key typed into the
    // terminal that started the application would reach ffmpeg as a command
    // ("q" ends its run early, with success), and a tool of an application
    // running in the background of a terminal would be stopped for reading
    // there.
    if (!open_null_as(STDIN_FILENO, O_RDONLY)) fail(errno);
    if (!(out == Output::pipe ? place_fd(out_fd, STDOUT_FILENO) : open_null_as(STDOUT_FILENO, O_WRONLY))) fail(errno);
    if (!(err == Output::pipe ? place_fd(err_fd, STDERR_FILENO) : open_null_as(STDERR_FILENO, O_WRONLY))) fail(errno);
    if (!close_all_on_exec()) fail(errno);
    for (int fd : kept_open)
        if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);

    // Default handling of SIGPIPE: an application that ignores it must not
    // pass that on, or a tool whose reader went away would keep running
    // instead of ending. Then the signals that the parent blocked around the
    // fork are let through again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int error = ENOENT;
    bool denied = false;
    for (const char* file : candidates) {
        ::execve(file, argv, environ);
        error = errno;
        if (error == EACCES) denied = true;
        else if (error != ENOENT && error != ENOTDIR) break;
    }
    fail(denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
    ::_exit(127);
}

// Starts one child. Pipe ends are created close-on-exec so that a child
// started by another thread at the same moment never inherits them (it would
// hold our pipes open and delay their end); only `kept_open` crosses into
// this child.
Spawned spawn(std::string_view program, const Args& args, Output out, Output err, std::span<const int> kept_open) {
    Spawned result;

    std::vector<std::string> storage;
    storage.reserve(args.texts().size() + 1);
    storage.emplace_back(program);
    for (auto a : args.texts()) storage.emplace_back(a);
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::vector<std::string> candidates = program_candidates(program);
    if (candidates.empty()) {
        result.error = ENOENT;
        return result;
    }
    std::vector<const char*> candidate_texts;
    candidate_texts.reserve(candidates.size());
    for (const auto& c : candidates) candidate_texts.push_back(c.c_str());

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int report[2] = {-1, -1};
    auto fail = [&](int error) {
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &report[0], &report[1]}) close_fd(*fd);
        result.error = error;
        return result;
    };
    // The child's standard streams are put in place over 0, 1 and 2, so
    // nothing that it is handed may stand there before.
    for (int fd : kept_open)
        if (fd <= STDERR_FILENO) return fail(EBADF);
    if (out == Output::pipe && !open_pipe(out_pipe)) return fail(errno);
    if (err == Output::pipe && !open_pipe(err_pipe)) return fail(errno);
    if (!open_pipe(report)) return fail(errno);

    // No handler of the parent may run in the child before exec.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        become_child(parent, candidate_texts, argv.data(), out, err, out_pipe[1], err_pipe[1], kept_open, report[1]);
    const int fork_error = errno;
    // The child's group exists before anything may signal it. Once the child
    // has reached exec this fails (it has set the group itself by then).
    if (pid > 0) (void)::setpgid(pid, pid);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(fork_error);

    // The report pipe closes at exec; a failed exec writes its error first.
    close_fd(report[1]);
    int exec_error = 0;
    ssize_t got = 0;
    do got = ::read(report[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(exec_error);
    }
    track_child(pid);
    result.pidfd = open_pidfd(pid);

    close_fd(report[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    result.pid = pid;
    result.out_fd = out_pipe[0];
    result.err_fd = err_pipe[0];
    return result;
}

// Reads what is available on `fd` into `sink`. Answers false at the end of
// the stream; a failure sets `error`.
bool read_some(int fd, std::string& sink, int& error) {
    char buf[kChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        error = errno;
        return false;
    }
}

// How long the pipes of a child that failed are still read for what is on
// its way: a wrapper that filters the tool's messages (`2> >(grep ...)`)
// passes the last of them on only once the tool has ended. A child that
// ends closes its pipes unless something else holds them, so only such a
// holder is ever waited for this long.
constexpr auto kLastWordsWait = std::chrono::milliseconds(500);

using Clock = std::chrono::steady_clock;

// The end of one child as the readers of its pipes see it, and the child's
// process id until it is reaped, so that no signal ever reaches an id that
// the system has given to another process. How long its pipes are read:
//   ended well  to their end, for what it handed work on to may still be
//               writing its output there;
//   killed      until it is gone, then only what the pipes hold;
//   failed      kLastWordsWait more at most, then only what they hold.
// A process that escaped the child's group (a wrapper's `setsid ffmpeg`)
// may hold the pipes open and write on for as long as it runs, so a killed
// or failed child's pipes are never read to their end.
class ChildWatch {
public:
    // A killable child gets a descriptor that wakes its readers at a kill.
    ChildWatch(pid_t pid, int pidfd, bool killable)
        : pid_(pid), pidfd_(pidfd), wake_(killable ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}
    ~ChildWatch() {
        close_fd(pidfd_);
        close_fd(wake_);
    }
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    pid_t pid() const { return pid_; }

    // What one reader still polls besides its pipes; each of them stays
    // readable once it has fired, so it is polled until it has.
    struct Reader {
        bool end = true;   // the child's end
        bool wake = true;  // a kill
    };

    // A child has two pipes to read.
    static constexpr std::size_t kMostPipes = 2;

    // Waits until one of `pipes` (kMostPipes at most) can be read (data or
    // its end) and sets their revents; false once reading is to stop, when
    // only what the pipes hold is left to read.
    bool await(std::span<pollfd> pipes, Reader& reader) {
        pipes = pipes.first(std::min(pipes.size(), kMostPipes));
        for (;;) {
            const std::optional<Clock::time_point> stop = stop_at();
            int timeout_ms = -1;
            if (stop) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stop - Clock::now()).count();
                if (left <= 0) return false;
                timeout_ms = static_cast<int>(left);
            }
            pollfd fds[kMostPipes + 2];
            nfds_t count = 0;
            for (const pollfd& pipe : pipes) fds[count++] = {pipe.fd, POLLIN, 0};
            const nfds_t end_at = count;
            if (reader.end && pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
            const nfds_t wake_at = count;
            if (reader.wake && wake_ >= 0) fds[count++] = {wake_, POLLIN, 0};
            const int ready = ::poll(fds, count, timeout_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return true;  // the read reports the failure
            }
            if (ready == 0) continue;
            // The end before the data: a process that escaped the group may
            // keep a pipe full for as long as it runs.
            if (end_at < wake_at && fds[end_at].revents != 0) {
                note_end();
                reader.end = false;
            }
            if (wake_at < count && fds[wake_at].revents != 0) reader.wake = false;
            bool readable = false;
            for (std::size_t i = 0; i < pipes.size(); ++i) {
                pipes[i].revents = fds[i].revents;
                readable = readable || fds[i].revents != 0;
            }
            if (readable && !stop_now()) return true;
        }
    }

    // Ends the child and its group with SIGKILL unless it has been reaped,
    // and wakes its readers.
    void kill() {
        std::lock_guard lock(mutex_);
        if (!reaped_) kill_group(pid_);
        killed_ = true;
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
    }

    // Waits for the child's end and reaps it; later calls answer the same.
    Outcome reap() {
        // The wait itself holds no lock, so that a kill() from another
        // thread is never held up by it.
        int wait_error = 0;
        siginfo_t info;
        for (;;) {
            std::memset(&info, 0, sizeof info);
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
            if (errno != EINTR) {
                wait_error = errno;
                break;
            }
        }
        std::lock_guard lock(mutex_);
        if (reaped_) return *ended_;
        ended_ = wait_error ? Outcome::lost_with(wait_error) : process::reap(pid_);
        reaped_ = true;
        return *ended_;
    }

private:
    // Learns the child's end, once it has come.
    void note_end() {
        std::lock_guard lock(mutex_);
        note_end_locked();
    }
    void note_end_locked() {
        if (ended_ || reaped_) return;
        ended_ = peek_end(pid_);
        if (ended_) ended_at_ = Clock::now();
    }

    // When reading is to stop: nothing while the child runs or once it
    // ended well and no kill came.
    std::optional<Clock::time_point> stop_at() {
        std::lock_guard lock(mutex_);
        if (killed_) note_end_locked();  // a killed child is gone in a moment
        if (!ended_) return std::nullopt;
        if (killed_) return ended_at_;
        if (!ended_->success()) return ended_at_ + kLastWordsWait;
        return std::nullopt;
    }
    bool stop_now() {
        const auto stop = stop_at();
        return stop && *stop <= Clock::now();
    }

    const pid_t pid_;
    int pidfd_;
    int wake_;
    std::mutex mutex_;  // guards what follows against a kill() or a reader on another thread
    bool reaped_ = false;
    std::optional<Outcome> ended_;
    Clock::time_point ended_at_;
    bool killed_ = false;
};

}  // namespace

void end_all_children() {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    live.ending = true;
    for (pid_t pid : live.pids) kill_group(pid);
}

Collected run_collecting(std::string_view program, const Args& args, std::span<const int> kept_open) {
    Collected result;
    Spawned child = spawn(program, args, Output::pipe, Output::pipe, kept_open);
    if (child.pid < 0) {
        result.end = Outcome::not_started(child.error);
        return result;
    }
    ChildWatch watch(child.pid, child.pidfd, /*killable=*/false);

    // Both pipes are watched at once, so a child that fills one of them while
    // the other is quiet is always being read.
    int error = 0;
    ChildWatch::Reader reader;
    while ((child.out_fd >= 0 || child.err_fd >= 0) && error == 0) {
        pollfd pipes[2];
        std::size_t count = 0;
        if (child.out_fd >= 0) pipes[count++] = {child.out_fd, POLLIN, 0};
        if (child.err_fd >= 0) pipes[count++] = {child.err_fd, POLLIN, 0};
        if (!watch.await(std::span(pipes, count), reader)) {
            if (child.out_fd >= 0) drain_pending(child.out_fd, result.out);
            if (child.err_fd >= 0) drain_pending(child.err_fd, result.err);
            break;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (pipes[i].revents == 0) continue;
            const bool is_out = pipes[i].fd == child.out_fd;
            int& fd = is_out ? child.out_fd : child.err_fd;
            if (!read_some(fd, is_out ? result.out : result.err, error)) close_fd(fd);
        }
    }
    close_fd(child.out_fd);
    close_fd(child.err_fd);

    if (error != 0) {
        // The child is still ours to end and reap.
        watch.kill();
        (void)watch.reap();
        result.end = Outcome::lost_with(error);
        return result;
    }
    result.end = watch.reap();
    return result;
}

Outcome run_discarding(std::string_view program, const Args& args) {
    Spawned child = spawn(program, args, Output::null_device, Output::null_device, {});
    if (child.pid < 0) return Outcome::not_started(child.error);
    // No pipe to wait on: the child's own end is the run's end.
    close_fd(child.pidfd);
    return reap(child.pid);
}

struct StreamingRun::State {
    std::optional<ChildWatch> watch;  // while there is a child
    int start_error = 0;
    int out_fd = -1;

    std::thread err_reader;
    std::string err;

    std::string buffer;
    std::size_t buffer_pos = 0;
    bool out_ended = false;
    int read_error = 0;
    // How much of stdout is still read once reading is to stop: what the
    // pipe held at that moment. Unlimited (none) until then.
    std::optional<std::size_t> out_left;
    std::optional<Outcome> outcome;

    // One read of stdout into `data`: the count read, 0 at the end, -1 on a
    // failure (in `read_error`).
    ssize_t read_out(char* data, std::size_t size) {
        if (!out_left) {
            pollfd pipe{out_fd, POLLIN, 0};
            if (!watch->await(std::span(&pipe, 1), out_reader)) out_left = pending_bytes(out_fd);
        }
        if (out_left) {
            if (*out_left == 0) return 0;
            size = std::min(size, *out_left);
        }
        for (;;) {
            const ssize_t n = ::read(out_fd, data, size);
            if (n > 0 && out_left) *out_left -= static_cast<std::size_t>(n);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            read_error = errno;
            return -1;
        }
    }

    ChildWatch::Reader out_reader;

    // Reads more of stdout into the buffer; false at the end of the stream.
    bool fill() {
        if (out_ended || out_fd < 0) {
            out_ended = true;
            return false;
        }
        if (buffer_pos == buffer.size()) {
            buffer.clear();
            buffer_pos = 0;
        }
        char chunk[kChunk];
        const ssize_t n = read_out(chunk, sizeof chunk);
        if (n <= 0) {
            out_ended = true;
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Reads stderr on its own thread until its end, or, once reading is to
    // stop, what the pipe holds then.
    void drain_err(int fd) {
        ChildWatch::Reader reader;
        int ignored = 0;
        for (;;) {
            pollfd pipe{fd, POLLIN, 0};
            if (!watch->await(std::span(&pipe, 1), reader)) {
                drain_pending(fd, err);
                break;
            }
            if (!read_some(fd, err, ignored)) break;
        }
        close_fd(fd);
    }
};

StreamingRun::StreamingRun(std::string_view program, const Args& args, std::span<const int> kept_open)
    : state_(std::make_unique<State>()) {
    Spawned child = spawn(program, args, Output::pipe, Output::pipe, kept_open);
    if (child.pid < 0) {
        state_->start_error = child.error;
        return;
    }
    state_->watch.emplace(child.pid, child.pidfd, /*killable=*/true);
    state_->out_fd = child.out_fd;
    const int err_fd = child.err_fd;
    try {
        state_->err_reader = std::thread([state = state_.get(), err_fd]() { state->drain_err(err_fd); });
    } catch (const std::system_error& e) {
        // Without a reader the child could block on a full stderr pipe, so it
        // does not get to run at all.
        state_->watch->kill();
        (void)state_->watch->reap();
        state_->watch.reset();
        close_fd(state_->out_fd);
        int fd = err_fd;
        close_fd(fd);
        state_->start_error = e.code().value() ? e.code().value() : EAGAIN;
    }
}

StreamingRun::~StreamingRun() {
    if (started() && !state_->outcome) {
        kill();
        (void)wait();
    }
    if (state_->err_reader.joinable()) state_->err_reader.join();
    close_fd(state_->out_fd);
}

bool StreamingRun::started() const { return state_->watch.has_value(); }
int StreamingRun::start_error() const { return state_->start_error; }
int StreamingRun::pid() const { return started() ? state_->watch->pid() : -1; }
int StreamingRun::read_error() const { return state_->read_error; }

std::size_t StreamingRun::read_exact(void* data, std::size_t size) {
    auto* dst = static_cast<char*>(data);
    std::size_t got = 0;
    State& s = *state_;
    while (got < size) {
        if (s.buffer_pos < s.buffer.size()) {
            const std::size_t n = std::min(size - got, s.buffer.size() - s.buffer_pos);
            std::memcpy(dst + got, s.buffer.data() + s.buffer_pos, n);
            s.buffer_pos += n;
            got += n;
            continue;
        }
        if (s.out_ended || s.out_fd < 0) break;
        // Large pieces (whole frames) go straight into the caller's buffer.
        const ssize_t n = s.read_out(dst + got, size - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else
            s.out_ended = true;
    }
    return got;
}

bool StreamingRun::read_line(std::string& line) {
    line.clear();
    State& s = *state_;
    for (;;) {
        const auto newline = s.buffer.find('\n', s.buffer_pos);
        if (newline != std::string::npos) {
            line.assign(s.buffer, s.buffer_pos, newline - s.buffer_pos);
            s.buffer_pos = newline + 1;
            return true;
        }
        if (s.buffer_pos > 0) {
            s.buffer.erase(0, s.buffer_pos);
            s.buffer_pos = 0;
        }
        if (!s.fill()) {
            if (s.buffer.empty()) return false;
            line = std::move(s.buffer);
            s.buffer.clear();
            s.buffer_pos = 0;
            return true;
        }
    }
}

void StreamingRun::kill() {
    if (started()) state_->watch->kill();
}

Outcome StreamingRun::wait() {
    State& s = *state_;
    if (!started()) return Outcome::not_started(s.start_error);
    if (s.outcome) return *s.outcome;

    close_fd(s.out_fd);
    s.out_ended = true;
    // The reader of stderr first: the reap of a child that failed ends its
    // group, and with it a filter that may still be passing its last
    // words on.
    if (s.err_reader.joinable()) s.err_reader.join();
    const Outcome end = s.watch->reap();
    s.outcome = end;
    return end;
}

const std::string& StreamingRun::stderr_text() const { return state_->err; }

}  // namespace vls::process
