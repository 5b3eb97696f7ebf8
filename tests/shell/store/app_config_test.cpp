/*
 * Checks the configuration the window is built from. content_security_policy yields a fixed policy
 * string, and a stream server origin is appended to media-src only. build_app_config adds
 * identity, window sizes and stream_base. folder_vars resolves HOME, the application-data folder,
 * TMPDIR and the executable's folder, and asset_scope turns them into four pattern/folder entries
 * in a fixed order. in_asset_scope admits a path only if it resolves to an existing regular file
 * inside one of those folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/store/app_config.hpp"
#include "support/test_support.hpp"

namespace vls::store {
namespace {

namespace fs = std::filesystem;
using test::EnvOverride;
using test::ScratchDir;

// The whole policy is compared as one string, so any change in directive order, spacing or
// separators fails the test.
TEST(AppConfig, PolicyTextDirectiveByDirective) {
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; "
              "img-src 'self' asset: http://asset.localhost https://asset.localhost data:; "
              "media-src 'self' stream: asset: http://stream.localhost https://stream.localhost "
              "http://asset.localhost https://asset.localhost; "
              "style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; "
              "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost");
}

// The stream origin is appended as the last media-src source, and every other directive stays as
// in the plain policy.
TEST(AppConfig, StreamServerJoinsTheMediaSources) {
    EXPECT_EQ(content_security_policy({"http://127.0.0.1:41234"}),
              "default-src 'self'; "
              "img-src 'self' asset: http://asset.localhost https://asset.localhost data:; "
              "media-src 'self' stream: asset: http://stream.localhost https://stream.localhost "
              "http://asset.localhost https://asset.localhost http://127.0.0.1:41234; "
              "style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; "
              "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost");
    // The policy takes the first URL (the origin), while stream_base takes the second one as
    // given.
    auto config = build_app_config(StreamServerUrls{"http://127.0.0.1:41234", "http://127.0.0.1:41234/t/"});
    ASSERT_TRUE(config) << config.message();
    EXPECT_EQ(config->content_security_policy, content_security_policy({"http://127.0.0.1:41234"}));
    EXPECT_EQ(config->stream_base, "http://127.0.0.1:41234/t/");
    // Without a stream server, stream_base falls back to the stream: scheme.
    auto plain = build_app_config();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->stream_base, "stream://localhost/");
}

TEST(AppConfig, IdentityAndWindow) {
    auto config = build_app_config();
    ASSERT_TRUE(config) << config.message();
    EXPECT_EQ(config->product_name, "VorlaneStudio");
    EXPECT_EQ(config->version, "0.1.0");
    EXPECT_EQ(config->identifier, "com.vorlanestudio.desktop");
    EXPECT_EQ(config->window.label, "main");
    EXPECT_EQ(config->window.page, "index.html");
    EXPECT_EQ(config->window.title, "VorlaneStudio");
    EXPECT_EQ(std::make_pair(config->window.width, config->window.height), std::make_pair(1100, 760));
    EXPECT_EQ(std::make_pair(config->window.min_width, config->window.min_height), std::make_pair(900, 640));
    EXPECT_EQ(config->window.background, "#0a0c11");
    EXPECT_EQ(config->content_security_policy, content_security_policy());
    // Four scope entries exist even though their folders are not checked here.
    ASSERT_EQ(config->asset_scope.size(), 4u);
}

// Without any home variable the window still opens (the interface then shows
// prepare_workspace's own failure): only the entries below the home are empty.
TEST(AppConfig, FolderVariablesResolveForThisSystem) {
    // TMPDIR is pinned, and USERPROFILE removed, so the temp entry is predictable and only HOME
    // and XDG_DATA_HOME vary between cases.
    ScratchDir scratch("vls-vars");
    const std::string home = scratch.file("home");
    const std::string share = home + "/.local/share";
    EnvOverride no_profile("USERPROFILE", std::nullopt);
    EnvOverride tmp("TMPDIR", scratch.file("tmp"));
    fs::create_directories(scratch.file("tmp"));
    using Text = std::optional<std::string>;
    struct Case {
        Text home;
        Text xdg;
        Text app_data;
    };
    // XDG_DATA_HOME is used only when it is absolute and non-empty; otherwise app_data is HOME +
    // "/.local/share". With no HOME, only an absolute XDG value gives app_data.
    const Case cases[] = {
        {home, std::nullopt, share},
        {home, scratch.file("data"), scratch.file("data")},
        {home, std::string("relative/data"), share},  // not absolute: ignored
        {home, std::string(""), share},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::string("relative/data"), std::nullopt},
        {std::nullopt, scratch.file("data"), scratch.file("data")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("<no home>") + " " + c.xdg.value_or("<unset>"));
        EnvOverride home_var("HOME", c.home);
        EnvOverride xdg("XDG_DATA_HOME", c.xdg);
        // The resource folder is the executable's parent: "/opt/vls/bin/vorlanestudio" gives
        // "/opt/vls/bin".
        auto vars = folder_vars("/opt/vls/bin/vorlanestudio");
        ASSERT_TRUE(vars) << vars.message();
        EXPECT_EQ(vars->home, c.home);
        EXPECT_EQ(vars->app_data, c.app_data);
        EXPECT_EQ(vars->temp, scratch.file("tmp"));
        EXPECT_EQ(vars->resource, "/opt/vls/bin");

        // An entry whose variable is missing keeps its pattern and gets an empty folder rather
        // than being dropped, so the indexes 0 to 3 stay fixed.
        const auto scope = asset_scope(*vars);
        ASSERT_EQ(scope.size(), 4u);
        EXPECT_EQ(scope[0].pattern, "$HOME/Desktop/VorlaneStudio/**");
        EXPECT_EQ(scope[0].folder, c.home ? *c.home + "/Desktop/VorlaneStudio" : "");
        EXPECT_EQ(scope[1].pattern, "$APPDATA/VorlaneStudio/**");
        EXPECT_EQ(scope[1].folder, c.app_data ? *c.app_data + "/VorlaneStudio" : "");
        EXPECT_EQ(scope[2].pattern, "$TEMP/**");
        EXPECT_EQ(scope[2].folder, scratch.file("tmp"));
        EXPECT_EQ(scope[3].pattern, "$RESOURCE/**");
        EXPECT_EQ(scope[3].folder, "/opt/vls/bin");
        // build_app_config must succeed in every case, including one with no home at all.
        auto config = build_app_config();
        ASSERT_TRUE(config) << config.message();
    }
}

// A bare executable name has no absolute parent folder, so folder_vars fails rather than guessing
// one.
TEST(AppConfig, FolderVariablesFailWithoutAnAbsoluteExecutable) {
    EXPECT_FALSE(folder_vars("vorlanestudio"));
}

// This builds a workspace, a sibling folder whose name has the workspace's as a prefix, an outside
// folder, and links in both directions between them.
TEST(AssetScope, InsideOutsideDotDotAndLinks) {
    ScratchDir scratch("vls-scope");
    const fs::path root = scratch.path();
    const fs::path work = root / "home/Desktop/VorlaneStudio";
    fs::create_directories(work / "shots");
    fs::create_directories(root / "home/Desktop/VorlaneStudioOther");
    fs::create_directories(root / "elsewhere");
    test::write_file((work / "shots/a.png").string(), "png");
    test::write_file((work / "top.png").string(), "png");
    test::write_file((root / "home/Desktop/VorlaneStudioOther/b.png").string(), "png");
    test::write_file((root / "elsewhere/secret.txt").string(), "secret");
    test::write_file((root / "home/notes.txt").string(), "notes");
    fs::create_symlink(root / "elsewhere/secret.txt", work / "link-out.png");
    fs::create_symlink(root / "elsewhere", work / "dir-out");
    fs::create_symlink(work / "shots/a.png", root / "elsewhere/link-in.png");

    // The second entry's folder does not exist; it must match nothing and must not make the check
    // fail.
    const std::vector<ScopeEntry> scope = {
        {"$HOME/Desktop/VorlaneStudio/**", (root / "home/Desktop/VorlaneStudio").string()},
        {"$APPDATA/VorlaneStudio/**", (root / "data/VorlaneStudio").string()},  // does not exist
    };
    struct Case {
        fs::path path;
        bool allowed;
    };
    // ".." is resolved before comparing, and links are resolved to their targets. So a link from
    // outside into the workspace is admitted, while links pointing out are refused. The sibling is
    // refused because whole path components are compared, not string prefixes.
    const Case cases[] = {
        {work / "shots/a.png", true},
        {work / "top.png", true},
        {work / "shots/../top.png", true},
        {root / "elsewhere/link-in.png", true},  // a link from outside to a file inside
        {work / "../VorlaneStudioOther/b.png", false},
        {root / "home/Desktop/VorlaneStudioOther/b.png", false},  // shares the folder's name as a prefix
        {work / "../../notes.txt", false},
        {work / "shots/../../../notes.txt", false},
        {work / "link-out.png", false},
        {work / "dir-out/secret.txt", false},
        {work / "missing.png", false},
        {work / "shots", false},  // a folder is no file
        {fs::path("home/Desktop/VorlaneStudio/top.png"), false},  // relative
        {root / "elsewhere/secret.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(in_asset_scope(c.path, scope), c.allowed) << c.path;
}

// The scope folder is itself reached through a directory link. Both the real path and the alias
// path of a file inside match, while a file in the parent folder does not.
TEST(AssetScope, ScopeFolderReachedThroughALink) {
    ScratchDir scratch("vls-scope-link");
    const fs::path real = scratch.path() / "real";
    fs::create_directories(real);
    test::write_file((real / "a.png").string(), "png");
    fs::create_directory_symlink(real, scratch.path() / "alias");
    const std::vector<ScopeEntry> scope = {{"$TEMP/**", (scratch.path() / "alias").string()}};
    EXPECT_TRUE(in_asset_scope(real / "a.png", scope));
    EXPECT_TRUE(in_asset_scope(scratch.path() / "alias/a.png", scope));
    EXPECT_FALSE(in_asset_scope(scratch.path() / "a.png", scope));
}

}  // namespace
}  // namespace vls::store
