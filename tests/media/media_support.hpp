#pragma once
// Helpers of the media tests: an application handle for command bodies,
// small media generated once per test run with ffmpeg's lavfi sources, and
// fake tools that record the arguments they were given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "media/frame.hpp"
#include "support/test_support.hpp"

namespace vls::test {

class NullSink : public EventSink {
public:
    void emit(std::string_view, const std::string&) override {}
};

// An application handle around an event sink of the test's choice.
template <class Sink>
struct BasicTestApp {
    Sink events;
    ScanState scan_state;
    ProxyState proxy_state;
    JobRuntime runtime;
    AppHandle handle{events, scan_state, proxy_state, runtime};
};

using TestApp = BasicTestApp<NullSink>;

// The text of a failed reply (a JSON string).
inline std::string failure_text(const Reply& reply) {
    EXPECT_FALSE(reply.ok) << reply.json;
    const auto parsed = nlohmann::json::parse(reply.json, nullptr, false);
    if (!parsed.is_string()) {
        ADD_FAILURE() << "failure reply is not a JSON string: " << reply.json;
        return {};
    }
    return parsed.get<std::string>();
}

inline std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : bytes) {
        if (c == '\0') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// Media made once with the real ffmpeg, kept until the test program ends.
struct SampleMedia {
    ScratchDir dir{"vls-media"};
    std::string png = dir.file("still.png");            // 64x48, one frame
    std::string video = dir.file("clip.mp4");           // 64x48, 25 fps, 1 s, h264
    std::string audio_first = dir.file("audio_first.mp4");  // audio stream 0, 80x60 30 fps video stream 1
    std::string two_video = dir.file("two_video.mkv");  // 64x48 25 fps, then 32x24 10 fps

    SampleMedia() {
        make({"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", png});
        make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
              video});
        make({"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i", "testsrc2=size=80x60:rate=30", "-t", "1",
              "-map", "0:a", "-map", "1:v", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", audio_first});
        make({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-f", "lavfi", "-i", "testsrc2=size=32x24:rate=10",
              "-t", "1", "-map", "0:v", "-map", "1:v", "-c:v", "libx264", "-pix_fmt", "yuv420p", two_video});
    }

private:
    static void make(std::vector<std::string> args) { make_media(std::move(args)); }
};

inline const SampleMedia& sample_media() {
    static const SampleMedia media;
    return media;
}

// Areas with every mix of odd and even x, y, w and h inside a 64x48 frame,
// up to its right and bottom edges and the whole frame.
inline const std::vector<Roi>& odd_and_even_areas() {
    static const std::vector<Roi> areas = {
        {12, 8, 40, 16}, {13, 8, 40, 16}, {12, 7, 40, 16}, {12, 8, 41, 16}, {12, 8, 40, 17},
        {13, 7, 41, 17}, {0, 0, 41, 17}, {1, 1, 1, 1},     {23, 31, 41, 17}, {0, 0, 64, 48},
    };
    return areas;
}

// Every frame ffmpeg decodes from `source` with the filter `vf`, as raw
// bytes in `pix_fmt` (gray or rgb24), all frames one after another.
inline std::string decoded_frames(const std::string& source, const std::string& vf, const std::string& pix_fmt,
                                  const std::vector<std::string>& before_input = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), before_input.begin(), before_input.end());
    argv.insert(argv.end(), {"-i", source, "-an", "-vf", vf, "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"});
    std::string out;
    EXPECT_EQ(run_program(argv, &out), 0) << vf;
    return out;
}

// The bytes of `area` in each of the whole frames of `frames` (each
// `width` x `height` with `channels` bytes per pixel), frame after frame.
inline std::string cut_frames(const std::string& frames, std::uint32_t width, std::uint32_t height, int channels,
                              const Roi& area) {
    const std::size_t c = static_cast<std::size_t>(channels);
    const std::size_t frame = std::size_t{width} * height * c;
    std::string out;
    for (std::size_t start = 0; start + frame <= frames.size(); start += frame)
        for (std::uint32_t row = area.y; row < area.y + area.h; ++row)
            out += frames.substr(start + (std::size_t{row} * width + area.x) * c, area.w * c);
    return out;
}

inline std::string describe(const Roi& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
}

// A fake tool in `dir`: records its arguments (NUL-separated) in `record`,
// writes `out` to stdout and `err` to stderr, then exits with `status`.
struct FakeTool {
    std::string path;
    std::string record;

    FakeTool(const ScratchDir& dir, const std::string& name, const std::string& out, const std::string& err = "",
             int status = 0)
        : path(dir.file(name)), record(dir.file(name + ".args")) {
        write_file(dir.file(name + ".out"), out);
        write_file(dir.file(name + ".err"), err);
        write_script(path, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record + "'\ncat '" + dir.file(name + ".out") +
                               "'\ncat '" + dir.file(name + ".err") + "' >&2\nexit " + std::to_string(status) + "\n");
    }

    bool ran() const { return std::filesystem::exists(record); }
    std::vector<std::string> args() const { return split_nul(read_file(record)); }
};

// Whether `path` is a temporary of `target`: beside it, named after it, with
// its extension.
inline bool is_temporary_of(const std::string& path, const std::string& target) {
    const auto slash = target.rfind('/');
    const std::string folder = target.substr(0, slash + 1);
    const std::string name = target.substr(slash + 1);
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    const std::string prefix = folder + "." + name + ".tmp-";
    return path.starts_with(prefix) && path.ends_with(extension) && path.size() > prefix.size() + extension.size();
}

// A run's arguments with the last one, its output, checked to be a
// temporary of `target` and then replaced by `target`.
inline std::vector<std::string> output_as(std::vector<std::string> args, const std::string& target) {
    if (args.empty()) {
        ADD_FAILURE() << "no arguments";
        return args;
    }
    EXPECT_TRUE(is_temporary_of(args.back(), target)) << args.back() << " is not a temporary of " << target;
    args.back() = target;
    return args;
}

// The names in `folder`, sorted.
inline std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether process `pid` has ended (gone, or a zombie that nobody reaped).
inline bool process_has_ended(int pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!std::filesystem::exists(stat)) return true;
    const std::string line = read_file(stat);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// For its lifetime the test process's standard input is a pipe that holds
// `text`, as if it had been typed into a terminal; the earlier one comes back
// at the end.
class StdinPipe {
public:
    explicit StdinPipe(const std::string& text) {
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
        if (::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to stdin pipe failed");
        writer_ = ends[1];  // kept open: the input does not end
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
    }
    ~StdinPipe() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        ::close(writer_);
    }
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;

private:
    int saved_ = -1;
    int writer_ = -1;
};

// The temporaries in `folder` that an unfinished write left.
inline std::vector<std::string> temporaries_in(const std::string& folder) {
    std::vector<std::string> found;
    for (const std::string& name : folder_names(folder))
        if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) found.push_back(name);
    return found;
}

}  // namespace vls::test
