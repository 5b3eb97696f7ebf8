#include "media/frame.hpp"

#include <sys/stat.h>

#include "core/args.hpp"
#include "core/number_format.hpp"
#include "core/text.hpp"
#include "media/crop.hpp"
#include "media/output_file.hpp"
#include "media/process.hpp"
#include "media/tools.hpp"

namespace vls {

Result<Roi> read_roi(const nlohmann::json& value) {
    Roi roi;
    if (value.is_object()) {
        bool seen[4] = {false, false, false, false};
        // Members are visited in ascending order of their names, so with two
        // bad values the alphabetically first one is reported.
        for (const auto& [name, member] : value.items()) {
            std::uint32_t* field = nullptr;
            int index = 0;
            if (name == "x") field = &roi.x, index = 0;
            else if (name == "y") field = &roi.y, index = 1;
            else if (name == "w") field = &roi.w, index = 2;
            else if (name == "h") field = &roi.h, index = 3;
            else continue;
            auto read = read_u32(member);
            if (!read) return read.error();
            *field = *read;
            seen[index] = true;
        }
        static constexpr const char* names[4] = {"x", "y", "w", "h"};
        for (int i = 0; i < 4; ++i)
            if (!seen[i]) return make_error(missing_field(names[i]));
        return roi;
    }
    if (value.is_array()) {
        std::uint32_t* fields[4] = {&roi.x, &roi.y, &roi.w, &roi.h};
        for (std::size_t i = 0; i < 4; ++i) {
            if (i >= value.size()) return make_error(invalid_length(value.size(), "struct Roi with 4 elements"));
            auto read = read_u32(value[i]);
            if (!read) return read.error();
            *fields[i] = *read;
        }
        if (value.size() > 4) return make_error(invalid_length(value.size(), "fewer elements in array"));
        return roi;
    }
    return make_error(invalid_type(value, "struct Roi"));
}

std::vector<std::string> frame_image_args(std::string_view source, double time, const std::optional<Roi>& roi,
                                          std::string_view out) {
    std::vector<std::string> args = ffmpeg_args({"-ss", format_number(time), "-i", source});
    if (roi) {
        args.emplace_back("-vf");
        args.push_back(exact_crop_filter(*roi, "rgb24"));
    }
    args.emplace_back("-frames:v");
    args.emplace_back("1");
    // The image writer reads "%d" (and "%03d" ...) in its file name as the
    // place of a frame number, so "100%done/frame.png" would be written as
    // "1001one/frame.png"; "-update" makes it take the name as it stands.
    if (out.find('%') != std::string_view::npos) {
        args.emplace_back("-update");
        args.emplace_back("1");
    }
    args.emplace_back("-y");
    args.push_back(path_argument(out));
    return args;
}

namespace {

bool has_content(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

Status write_frame_image(std::string_view ffmpeg, std::string_view source, double time, const std::optional<Roi>& roi,
                         std::string_view out) {
    // ffmpeg writes a temporary beside `out`, renamed over it only once the
    // image is whole: `out` is then the new capture or what it was before,
    // never a half-written image or an older one passed off as new.
    const std::string target(out);
    const auto cannot_write = [&](const std::string& why) {
        return make_error("extract_frame failed: cannot write " + target + ": " + why);
    };
    if (Status regular = require_regular_file(source); !regular)
        return make_error("extract_frame failed: " + regular.message());
    auto temp = OutputFile::beside(target);
    if (!temp) return cannot_write(temp.message());

    const std::vector<std::string> args = frame_image_args(source, time, roi, temp->tool_path());
    const process::Collected run = process::run_collecting(ffmpeg, args, temp->tool_descriptors());
    if (!run.end.ran()) return make_error("failed to run ffmpeg extract_frame (" + std::string(ffmpeg) + ")");
    if (!run.end.success()) return make_error("extract_frame failed: " + decode_utf8_lenient(run.err));
    // At or past the last frame ffmpeg decodes nothing, writes nothing and
    // still ends with success.
    if (!has_content(temp->path()))
        return make_error("extract_frame failed: no frame at " + format_number(time) +
                          "s, the video ends before it");
    if (Status committed = temp->commit(); !committed) return cannot_write(committed.message());
    return {};
}

Status extract_frame_job(const std::string& source, double time, const std::string& out) {
    const std::string ffmpeg = resolve_tool("ffmpeg", "FFMPEG_PATH");
    return write_frame_image(ffmpeg, source, time, std::nullopt, out);
}

Status extract_template_job(const std::string& source, double time, const Roi& roi, const std::string& out) {
    const std::string ffmpeg = resolve_tool("ffmpeg", "FFMPEG_PATH");
    return write_frame_image(ffmpeg, source, time, roi, out);
}

}  // namespace vls
