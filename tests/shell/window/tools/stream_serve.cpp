// A stream server in a process of its own, under a descriptor limit that a
// test chooses, so that the test's own connections do not count against it:
//
//   vls-stream-serve LIMIT IDLE_SECONDS [LEAVE_FREE]
//
// sets the soft RLIMIT_NOFILE to LIMIT, starts the server with the given idle
// time, and with LEAVE_FREE then fills the descriptor table but that many
// slots, as a busy application would. Prints "BASE_URL CAP" on one line and
// serves until its standard input ends.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shell/window/stream_server.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vls-stream-serve LIMIT IDLE_SECONDS [LEAVE_FREE]\n");
        return 2;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::strtoul(argv[1], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    vls::window::StreamServerLimits limits;
    limits.idle_seconds = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    vls::window::StreamServer server(limits);
    if (const auto started = server.start(); !started) {
        std::fprintf(stderr, "cannot start the stream server: %s\n", started.message().c_str());
        return 1;
    }
    std::vector<int> filler;
    if (argc > 3) {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        for (unsigned long free = std::strtoul(argv[3], nullptr, 10); free > 0 && !filler.empty(); --free) {
            ::close(filler.back());
            filler.pop_back();
        }
    }
    std::printf("%s %zu\n", server.base_url().c_str(), server.connection_cap());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    for (int fd : filler) ::close(fd);
    return 0;
}
