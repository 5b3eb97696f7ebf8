#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/platform.hpp"
#include "support/test_support.hpp"

namespace vls::platform {
namespace {

// TMPDIR is taken only when it names a folder that is there; anything else
// falls back to the system's own folder instead of failing.
TEST(TempFolder, TmpdirWhenItIsAFolderElseTheSystemsOwn) {
    test::ScratchDir scratch("vls-temp-folder");
    const std::string folder = scratch.file("tmp");
    const std::string file = scratch.file("plain-file");
    std::filesystem::create_directories(folder);
    test::write_file(file, "not a folder");
    struct Case {
        const char* what;
        std::optional<std::string> tmpdir;
        std::string expected;
    };
    const Case cases[] = {
        {"an existing folder", folder, folder},
        {"a folder given with a trailing slash", folder + "/", folder + "/"},
        {"unset", std::nullopt, "/tmp"},
        {"empty", std::string(), "/tmp"},
        {"a missing folder", scratch.file("missing"), "/tmp"},
        {"below a missing folder", scratch.file("missing/deeper"), "/tmp"},
        {"a plain file", file, "/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::EnvOverride tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(temp_folder(), c.expected);
    }
}

}  // namespace
}  // namespace vls::platform
