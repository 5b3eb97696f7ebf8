#pragma once
// Helpers shared by the test suites: scratch folders, small generated media,
// fake tool scripts and environment overrides that undo themselves.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vls::test {

// A fresh folder under the system's temporary folder, removed at scope end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag = "vls");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until scope end.
class EnvOverride {
public:
    EnvOverride(std::string name, std::optional<std::string> value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A folder in `dir` whose path is `length` bytes long, of components of at
// most 200 bytes, made so that the first `cut` bytes of it end in the middle
// of a component: they name a file that can stand beside one of its folders.
std::string folder_cut_inside(const ScratchDir& dir, std::size_t length, std::size_t cut);

// How run_program starts a program: the descriptors closed before it
// starts (as a shell's `<&-` leaves them), and those of the caller's that it
// gets open across exec (as `7>file` hands them on).
struct ProgramStart {
    std::vector<int> closed;
    std::vector<int> inherited;
};

// Runs a program with arguments (no shell) and answers its exit status;
// standard output goes to `out` when given.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr, const ProgramStart& start = {});

// The id of a process that has ended (and was waited for), so that no live
// process has it for a while.
int ended_process();

// Runs `work` in a forked child and answers what `work` answered, or a text
// that says why the child did not: for what changes the whole process for
// good, or what must run as another process.
std::string run_in_child(const std::function<std::string()>& work);

// The same in a child that runs as an ordinary user: a test run as root is
// the user nobody (65534) there, as permissions do not bind root.
std::string run_as_ordinary_user(const std::function<std::string()>& work);

// Makes the folder `path` that this ordinary user may write and enter but not
// read (mode 0300): files can be made and renamed in it, but the folder
// cannot be opened to be listed or flushed.
void make_write_only_folder(const std::string& path);

// Runs the system's ffmpeg with `args`, quiet and overwriting its output, and
// answers its exit status.
int run_ffmpeg(std::vector<std::string> args);

// The same for media that a fixture makes once: throws when ffmpeg fails.
void make_media(std::vector<std::string> args);

// Writes `text` to `path` and marks it executable (for fake tool scripts).
void write_script(const std::string& path, const std::string& text);

// `path` as one URI component: every byte but ASCII letters, digits, "." "-"
// and "_" written as %XX, so "/" and ":" are encoded too.
std::string percent_encoded(const std::string& path);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace vls::test
