// Cost of judging one large page message on the UI thread: a well-formed
// call (the reader's own cost), and calls that the reader refuses at the end
// of a long string or number or just after it, whose answer quotes a bounded
// part of what was read.
#include <benchmark/benchmark.h>

#include <string>

#include "shell/window/bridge.hpp"

namespace {

const std::string kHead = R"({"id":7,"cmd":"save_project","args":{"dir":"/w","json":)";

std::string call_with_json(const std::string& body) { return kHead + "\"" + body + R"("}})"; }

void BM_JudgePageMessage(benchmark::State& state, std::string text) {
    std::size_t answer_bytes = 0;
    for (auto _ : state) {
        const vls::window::PageMessageVerdict verdict =
            vls::window::judge_page_message("app://localhost/index.html", text);
        answer_bytes = verdict.text.size();
        benchmark::DoNotOptimize(answer_bytes);
    }
    state.counters["message_MB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["failure_text_bytes"] = static_cast<double>(answer_bytes);
}

BENCHMARK_CAPTURE(BM_JudgePageMessage, well_formed_60MB, call_with_json(std::string(60u << 20, 'a')))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JudgePageMessage, lone_surrogate_after_60MB,
                  call_with_json(std::string(60u << 20, 'a') + "\\ud800"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JudgePageMessage, junk_after_60MB_string, kHead + "\"" + std::string(60u << 20, 'a') + R"(",k}})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JudgePageMessage, number_of_60MB_digits, kHead + std::string(60u << 20, '9') + "}}")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JudgePageMessage, ill_formed_byte_after_2MB, call_with_json(std::string(2u << 20, 'a') + "\xff"))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
