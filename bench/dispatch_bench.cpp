// Cost of matching a command name on the UI thread: a hit, a near miss of
// the same length, and a name rejected by its length alone.
#include <benchmark/benchmark.h>

#include <string>

#include "shell/commands/dispatcher.hpp"

namespace {

void BM_FindCommand(benchmark::State& state, std::string name) {
    for (auto _ : state) {
        std::string_view view = name;
        benchmark::DoNotOptimize(view);
        benchmark::DoNotOptimize(vls::find_command(view));
    }
}

BENCHMARK_CAPTURE(BM_FindCommand, hit_12_bytes, std::string("save_profile"));
BENCHMARK_CAPTURE(BM_FindCommand, miss_12_bytes, std::string("save_profilE"));
BENCHMARK_CAPTURE(BM_FindCommand, miss_by_length, std::string("plugin:event|listen"));

}  // namespace

BENCHMARK_MAIN();
