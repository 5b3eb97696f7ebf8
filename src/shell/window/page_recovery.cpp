#include "shell/window/page_recovery.hpp"

#include <algorithm>
#include <system_error>

namespace vls::window {

Recovery PageRecovery::after_end(Clock::time_point now) {
    // How long the page lived counts from its reload, not from the end
    // before it: a long wait must not make the next end look like a calm one.
    const bool quick = last_reload_ && now - *last_reload_ < kQuickEnd;
    run_ = quick ? run_ + 1 : 1;
    Recovery recovery;
    if (run_ > 1) {
        // 1 s, 2 s, 4 s ... up to the longest delay: a page that cannot live
        // must not keep the machine busy with reloads.
        const int doublings = std::min(run_ - 2, 5);
        recovery.delay = std::min<std::chrono::milliseconds>(std::chrono::seconds(1 << doublings), kLongestDelay);
        recovery.without_gpu = true;
    }
    last_reload_ = now + recovery.delay;
    return recovery;
}

std::string page_end_line(PageEnd end, const Recovery& recovery) {
    std::string line = "the interface's web process ";
    switch (end) {
        case PageEnd::crashed:
            line += "crashed";
            break;
        case PageEnd::out_of_memory:
            line += "went over its memory limit";
            break;
        case PageEnd::ended_by_request:
            line += "was ended on request";
            break;
    }
    line += "; reloading the interface";
    // The delays are whole seconds.
    if (recovery.delay.count() > 0)
        line += " in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(recovery.delay).count()) + " s";
    if (recovery.without_gpu) line += ", drawn without the GPU";
    return line;
}

bool only_software_gl(const std::optional<std::string>& libgl_always_software, const std::filesystem::path& dri) {
    if (libgl_always_software && *libgl_always_software != "0" && *libgl_always_software != "false") return true;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return false;
    return true;
}

Drawing choose_drawing(const std::optional<std::string>& setting, bool software_gl_only) {
    if (setting == "on") return Drawing::gpu;
    if (setting == "off") return Drawing::without_gpu;
    return software_gl_only ? Drawing::without_gpu : Drawing::gpu;
}

}  // namespace vls::window
