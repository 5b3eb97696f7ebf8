/*
 * Implements the shared test helpers. Scratch folders and environment overrides undo themselves in
 * their destructors. Forked children hand a string back through a pipe, optionally after dropping
 * root to the user nobody. Programs are spawned without a shell and their standard output is
 * collected, and there are small file, script and URI-encoding helpers. run_ffmpeg and make_media
 * go through run_program, and write_script goes through write_file.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vls::test {

ScratchDir::ScratchDir(const std::string& tag) {
    // The process id, a counter shared by all ScratchDirs in the process and a random number keep
    // names apart across parallel test processes and within one.
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string folder_cut_inside(const ScratchDir& dir, std::size_t length, std::size_t cut) {
    constexpr std::size_t part = 200;
    std::string folder = dir.path().string();
    // The first component is as long as it takes for `cut` to fall 100
    // bytes into a later one.
    const std::size_t start = folder.size() + 1;
    // Later components begin 201 bytes apart, so the first one's end is chosen to make `second`
    // congruent to cut - 100 modulo 201, and adding 2010 keeps the unsigned difference from
    // wrapping. Example: a 30-byte folder gives start 31; with cut 500, (500 + 2010 - 100 - 33) %
    // 201 is 166, so second is 199, the 'a' part is 167 bytes, and byte 500 falls 100 bytes into
    // the 'c' part, which starts at 400.
    const std::size_t second = start + 2 + (cut + 10 * (part + 1) - 100 - (start + 2)) % (part + 1);
    folder += "/" + std::string(second - start - 1, 'a');
    // Each later component takes the next letter and is 200 bytes long, except the last, which is
    // cut short so the path ends at `length`.
    for (char c = 'b'; folder.size() < length; ++c)
        folder += "/" + std::string(std::min(part, length - folder.size() - 1), c);
    // Refuses when the last component was too short for the cut to fall inside it, or when the cut
    // runs past the end.
    if (cut >= folder.size() || folder[cut - 1] == '/' || folder[cut] == '/')
        throw std::runtime_error("no folder of " + std::to_string(length) + " bytes cut inside at " +
                                 std::to_string(cut));
    std::filesystem::create_directories(folder);
    return folder;
}

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is kept so that the destructor restores it, or unsets the variable if it had
    // none.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

EnvOverride::~EnvOverride() {
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

int ended_process() {
    const pid_t pid = ::fork();
    // The child ends at once, and waiting for it reaps it, so its id is not held by a zombie.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

namespace {

constexpr uid_t kNobody = 65534;

std::string run_child(const std::function<std::string()>& work, bool ordinary_user) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe to the child";
    // Only a process running as root can switch to nobody; any other user is already bound by
    // permissions and stays as it is.
    const bool drop = ordinary_user && ::geteuid() == 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // Groups and the group id are changed before the user id, since after setuid the process
        // may no longer change them; a failure ends the child with status 3 rather than letting it
        // run as root.
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
        const std::string answer = work();
        // write may take only part of the answer, so it is written in a loop, and status 4 reports
        // a write that fails.
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = ::write(pipe_fds[1], answer.data() + at, answer.size() - at);
            if (n <= 0) ::_exit(4);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return "no child";
    }
    std::string answer;
    char buf[4096];
    // Reading ends at end of file, once the child has ended, because the parent closed its own
    // write end; EINTR is retried and any other error stops the read.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal, or ended with a status other than 0 (such as 3 or 4 above),
    // answers a message with the raw wait status instead of the answer.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with status " + std::to_string(status);
    return answer;
}

}  // namespace

std::string run_in_child(const std::function<std::string()>& work) { return run_child(work, false); }

std::string run_as_ordinary_user(const std::function<std::string()>& work) { return run_child(work, true); }

void make_write_only_folder(const std::string& path) {
    std::filesystem::create_directories(path);
    // As root, the folder is given to nobody so that mode 0300 binds the user that
    // run_as_ordinary_user switches to.
    if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) != 0)
        throw std::runtime_error("cannot give " + path + " to nobody");
    if (::chmod(path.c_str(), 0300) != 0) throw std::runtime_error("cannot make " + path + " write-only");
}

int run_program(const std::vector<std::string>& argv, std::string* out, const ProgramStart& start) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end, and both original pipe
    // descriptors are then closed, as this pipe is not close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    // A descriptor duplicated onto itself loses its close-on-exec mark.
    for (int fd : start.inherited) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    for (int fd : start.closed) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = 0;
    // posix_spawnp looks the program up in PATH and passes this process's current environment,
    // including any EnvOverride in force.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string collected;
    char buf[65536];
    // All output is read before waiting, so a child that writes more than the pipe holds is not
    // stalled.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) collected.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = std::move(collected);
    // A program that did not exit normally, such as one killed by a signal, answers -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_ffmpeg(std::vector<std::string> args) {
    // "-v error" keeps ffmpeg quiet and "-y" lets it overwrite; the tool is called by its fixed
    // path, not looked up in PATH.
    args.insert(args.begin(), {"/usr/bin/ffmpeg", "-v", "error", "-y"});
    return run_program(args);
}

void make_media(std::vector<std::string> args) {
    // The last argument is taken as the output's name for the error message.
    const std::string out = args.empty() ? std::string() : args.back();
    if (run_ffmpeg(std::move(args)) != 0) throw std::runtime_error("could not generate " + out);
}

void write_script(const std::string& path, const std::string& text) {
    write_file(path, text);
    // Mode 0744: the owner may run the script, while group and others may only read it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
}

std::string percent_encoded(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        // The byte is read as unsigned char so that isalnum gets a valid value for bytes above
        // 127. Example: "a b/c" becomes "a%20b%2Fc".
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened answers an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace vls::test
