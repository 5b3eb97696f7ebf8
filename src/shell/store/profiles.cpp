#include "shell/store/profiles.hpp"

#include <climits>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "core/platform.hpp"
#include "core/temp_file.hpp"
#include "core/text.hpp"
#include "shell/store/file_io.hpp"
#include "core/json_text.hpp"

namespace vls::store {
namespace {

using Json = nlohmann::json;

// Alphanumeric in the Unicode sense: the Alphabetic property, or a number of
// any kind (decimal digit, letter number, other number).
bool is_unicode_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

bool is_named(const Json& element, const std::string& name) {
    const std::string* own = json_string_member(element, "name");
    return own && *own == name;
}

const std::string* template_path_of(const Json& element) { return json_string_member(element, "templatePath"); }

// Template paths named by the entries that are not `name`'s.
std::set<std::string> paths_of_others(const Json& list, const std::string& name) {
    std::set<std::string> paths;
    for (const auto& element : list)
        if (!is_named(element, name))
            if (const auto* path = template_path_of(element)) paths.insert(*path);
    return paths;
}

// Only template copies that this code itself makes are ever deleted: a PNG
// directly inside the profiles folder. An index edited by hand cannot make a
// delete remove some other file.
bool is_own_template_copy(const std::string& profiles_dir, const std::string& path) {
    const std::string prefix = platform::join_path(profiles_dir, "");
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string_view file = std::string_view(path).substr(prefix.size());
    return file.find('/') == std::string_view::npos && file.size() > 4 && file.substr(file.size() - 4) == ".png";
}

// The file name of a template copy: the stem, `mark` and ".png". A stem too
// long for that to fit the system's limit on a file name (a legal name may
// be longer than a file name may) is shortened as temporaries are, so that
// every name gets a copy of its own.
std::string template_copy_name(const std::string& stem, const std::string& mark) {
    const std::string tail = mark + ".png";
    return name_within(stem, NAME_MAX - tail.size()) + tail;
}

}  // namespace

std::string profile_file_stem(std::string_view name) {
    std::string mapped;
    mapped.reserve(name.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // An ill-formed sequence stands for one replacement character.
        if (c == '-' || (c >= 0 && is_unicode_alphanumeric(c)))
            mapped.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else
            mapped += '_';
    }
    const auto first = mapped.find_first_not_of('_');
    if (first == std::string::npos) return "profile";
    const auto last = mapped.find_last_not_of('_');
    return mapped.substr(first, last - first + 1);
}

Json read_profiles_index(const std::string& profiles_dir) {
    auto bytes = read_whole_file(platform::join_path(profiles_dir, "index.json"));
    if (!bytes || !is_valid_utf8(*bytes)) return Json::array();
    auto parsed = parse_json_text(*bytes);
    if (!parsed || !parsed->is_array()) return Json::array();
    return std::move(*parsed);
}

Result<std::string> save_profile(const std::string& dir, const std::string& name, const std::string& json,
                                 const std::string& template_src) {
    const std::string profiles = platform::join_path(dir, "profiles");
    if (Status created = create_dir_all(profiles); !created) return created.error();

    // The text is judged before anything is written: a refused save must not
    // leave the profile of that name with another image than its settings.
    auto parsed = parse_json_text(json);
    if (!parsed) return parsed.error();
    Json profile = std::move(*parsed);
    if (profile.is_null()) profile = Json::object();
    if (!profile.is_object()) return make_error("profile json must be an object or null");

    // Reading the list first changes nothing on disk; it lets a name whose
    // stem another profile already uses get a file of its own instead of
    // overwriting that profile's template.
    Json list = read_profiles_index(profiles);
    const std::set<std::string> taken = paths_of_others(list, name);
    const std::string stem = profile_file_stem(name);
    std::string template_path = platform::join_path(profiles, template_copy_name(stem, ""));
    // The suffix is joined with ".", which no stem holds: "-2" could be the
    // own stem of another name ("profile-2"), which would then be pushed off
    // its file by a name that merely collided.
    for (int n = 2; taken.count(template_path); ++n)
        template_path = platform::join_path(profiles, template_copy_name(stem, "." + std::to_string(n)));

    if (Status copied = copy_file_replacing(template_src, template_path); !copied)
        return make_error("copy template: " + copied.message());

    profile["name"] = name;
    profile["templatePath"] = template_path;

    Json kept = Json::array();
    std::set<std::string> replaced_copies;
    for (auto& element : list) {
        if (!is_named(element, name)) {
            kept.push_back(std::move(element));
        } else if (const auto* path = template_path_of(element)) {
            if (*path != template_path && !taken.count(*path) && is_own_template_copy(profiles, *path))
                replaced_copies.insert(*path);
        }
    }
    kept.push_back(std::move(profile));

    const std::string text = write_json_pretty(kept);
    if (Status written = write_file_replacing(platform::join_path(profiles, "index.json"), text); !written)
        return written.error();
    // The entry now names a different file (its stem was freed by another
    // profile's delete); the copy it named before belongs to nobody.
    for (const auto& path : replaced_copies) (void)remove_file(path);
    return text;
}

std::string list_profiles(const std::string& dir) {
    return write_json_compact(read_profiles_index(platform::join_path(dir, "profiles")));
}

Result<std::string> delete_profile(const std::string& dir, const std::string& name) {
    const std::string profiles = platform::join_path(dir, "profiles");
    Json list = read_profiles_index(profiles);
    const std::set<std::string> still_named = paths_of_others(list, name);

    Json kept = Json::array();
    for (auto& element : list) {
        if (!is_named(element, name)) {
            kept.push_back(std::move(element));
            continue;
        }
        // A file that a remaining profile also names stays; a failed removal
        // does not stop the delete.
        if (const auto* path = template_path_of(element))
            if (!still_named.count(*path) && is_own_template_copy(profiles, *path)) (void)remove_file(*path);
    }

    const std::string text = write_json_pretty(kept);
    if (Status written = write_file_replacing(platform::join_path(profiles, "index.json"), text); !written)
        return written.error();
    return text;
}

}  // namespace vls::store

namespace vls {

Reply save_profile_command(const nlohmann::json& args, AppHandle&) {
    const CallArgs call("save_profile", args);
    auto dir = call.string("dir");
    if (!dir) return Reply::failure(dir.message());
    auto name = call.string("name");
    if (!name) return Reply::failure(name.message());
    auto json = call.string("json");
    if (!json) return Reply::failure(json.message());
    auto template_src = call.string("templateSrc");
    if (!template_src) return Reply::failure(template_src.message());
    auto text = store::save_profile(*dir, *name, *json, *template_src);
    if (!text) return Reply::failure(text.message());
    return Reply::success(json_quote(*text));
}

Reply list_profiles_command(const nlohmann::json& args, AppHandle&) {
    const CallArgs call("list_profiles", args);
    auto dir = call.string("dir");
    if (!dir) return Reply::failure(dir.message());
    return Reply::success(json_quote(store::list_profiles(*dir)));
}

Reply delete_profile_command(const nlohmann::json& args, AppHandle&) {
    const CallArgs call("delete_profile", args);
    auto dir = call.string("dir");
    if (!dir) return Reply::failure(dir.message());
    auto name = call.string("name");
    if (!name) return Reply::failure(name.message());
    auto text = store::delete_profile(*dir, *name);
    if (!text) return Reply::failure(text.message());
    return Reply::success(json_quote(*text));
}

}  // namespace vls
