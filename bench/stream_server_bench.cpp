// The loopback stream server under 50 parallel open-ended range requests
// for a 64 MB file: how far the process's resident memory grows while every
// answer is in flight (each reader takes its first 256 KiB, then stalls),
// and how long it takes for all 50 to read their answers to the end.
// Counters: rss_growth_MiB (peak while stalled), MiB_per_s (all readers).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/window/stream_server.hpp"

namespace {

constexpr std::size_t kFileBytes = 64u * 1024 * 1024;
constexpr int kReaders = 50;

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

int open_request(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // A small receive buffer, so that a stalled reader holds the server back
    // instead of the kernel taking the whole answer.
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

std::size_t read_bytes(int fd, std::size_t limit) {
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), limit - got), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void BM_FiftyOpenEndedReaders(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("vls-stream-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "big.mp4").string();
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
        for (std::size_t written = 0; written < kFileBytes; written += block.size()) out.write(block.data(), block.size());
    }
    vls::window::StreamServer server;
    if (!server.start()) {
        state.SkipWithError("the server did not start");
        return;
    }
    // The folder's name needs no percent-encoding: the server decodes the
    // target once, and a plain path decodes to itself.
    const std::string target = server.base_url().substr(server.origin().size()) + file;

    double peak_growth = 0;
    double total_mib = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double before = resident_mib();
        std::vector<int> fds;
        for (int i = 0; i < kReaders; ++i) {
            const std::size_t start = static_cast<std::size_t>(i) * 1'000'003;
            fds.push_back(open_request(server.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
                                                          std::to_string(start) + "-\r\n\r\n"));
        }
        for (int fd : fds) read_bytes(fd, 256 * 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every answer stalled mid-way
        peak_growth = std::max(peak_growth, resident_mib() - before);

        const auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> readers;
        std::vector<std::size_t> got(fds.size());
        for (std::size_t i = 0; i < fds.size(); ++i)
            readers.emplace_back([&, i] { got[i] = read_bytes(fds[i], kFileBytes * 2); });
        for (auto& r : readers) r.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        for (std::size_t n : got) total_mib += static_cast<double>(n) / (1024.0 * 1024.0);
        for (int fd : fds) ::close(fd);
    }
    state.counters["rss_growth_MiB"] = peak_growth;
    state.counters["MiB_per_s"] = seconds > 0 ? total_mib / seconds : 0;
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_FiftyOpenEndedReaders)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
