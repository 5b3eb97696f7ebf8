/*
 * Writes each event or answer as one text line. The sink's mutex is held for the whole line, so
 * concurrent emitters never interleave parts of their lines.
 */
#include "shell/commands/line_sink.hpp"

namespace vls::commands {
namespace {

void put(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

void LineSink::emit(std::string_view event, const std::string& payload_json) {
    std::lock_guard lock(mutex_);
    put(out_, "event ");
    put(out_, event);
    put(out_, " ");
    put(out_, payload_json);
    put(out_, "\n");
    // Flushed at once, so a reader sees each line as it is emitted.
    std::fflush(out_);
}

void LineSink::line(std::string_view head, std::string_view json) {
    std::lock_guard lock(mutex_);
    put(out_, head);
    put(out_, " ");
    put(out_, json);
    put(out_, "\n");
    std::fflush(out_);
}

}  // namespace vls::commands
