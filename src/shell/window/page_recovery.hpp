#pragma once
// What the window does when the process behind its page ends (a crash, the
// memory limit, a kill): it loads the interface again, so the user gets the
// interface back with the resume offer instead of a frozen last frame. A
// page that keeps ending right after each reload is given time between
// attempts and is drawn without the GPU, the path most crashes come from.
// Also the choice of drawing path at start. Independent of the toolkit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vls::window {

enum class PageEnd { crashed, out_of_memory, ended_by_request };

// What follows one end of the page's process.
struct Recovery {
    std::chrono::milliseconds delay{0};  // before the reload
    bool without_gpu = false;            // draw the reloaded page without the GPU
};

class PageRecovery {
public:
    using Clock = std::chrono::steady_clock;

    // A page that ends sooner than this after its reload continues a run
    // of failures.
    static constexpr std::chrono::seconds kQuickEnd{30};
    static constexpr std::chrono::seconds kLongestDelay{30};

    Recovery after_end(Clock::time_point now);

private:
    std::optional<Clock::time_point> last_reload_;
    int run_ = 0;  // ends in the current run of quick ends
};

// The line written to standard error: why the page ended and what follows.
std::string page_end_line(PageEnd end, const Recovery& recovery);

// Whether the machine can only draw with software OpenGL: Mesa is told so
// (LIBGL_ALWAYS_SOFTWARE set to anything but "0" or "false"), or there is no
// GPU render node in `dri`. The GPU path of the web view then runs on the
// software rasteriser, slower than its own drawing without the GPU, and it
// is where the page's process has been seen to crash.
bool only_software_gl(const std::optional<std::string>& libgl_always_software,
                      const std::filesystem::path& dri = "/dev/dri");

// The drawing path: `setting` is VLS_HARDWARE_ACCELERATION ("on" or "off",
// any other value or none: decided by the machine).
enum class Drawing { gpu, without_gpu };
Drawing choose_drawing(const std::optional<std::string>& setting, bool software_gl_only);

}  // namespace vls::window
