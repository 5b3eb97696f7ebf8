// The interface as the executable embeds it: the generated file table,
// served through the "app:" scheme's code, against the folder it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shell/store/app_config.hpp"
#include "shell/window/embedded.hpp"
#include "support/test_support.hpp"

namespace vls::window {
namespace {

namespace fs = std::filesystem;

// An arbitrary policy string passed to serve_embedded; each answer must echo it unchanged in its
// Content-Security-Policy header.
const std::string kPolicy = "default-src 'self'";

// Walks VLS_UI_DIST_DIR recursively and turns each regular file into a "/"-rooted path with
// forward slashes, so dist/assets/x.js becomes "/assets/x.js". The paths are sorted because
// directory iteration order is unspecified.
std::vector<std::string> dist_paths() {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(VLS_UI_DIST_DIR))
        if (entry.is_regular_file())
            paths.push_back("/" + fs::relative(entry.path(), VLS_UI_DIST_DIR).generic_string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Builds the same path form from the embedded table and sorts it, so that comparing it with
// dist_paths() compares the two sets of paths.
std::vector<std::string> table_paths() {
    std::vector<std::string> paths;
    for (const auto& f : embedded_ui_files()) paths.emplace_back(f.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(EmbeddedInterface, EveryFileAnswersItsOwnBytes) {
    const auto paths = dist_paths();
    // An empty folder would make the equality and the loop below pass with nothing checked.
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(table_paths(), paths);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const SchemeAnswer answer = serve_embedded(embedded_ui_files(), path, kPolicy);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, test::read_file(std::string(VLS_UI_DIST_DIR) + path));
        EXPECT_EQ(first_header(answer.headers, "Content-Type").value_or(""), mime_type_for(path));
        EXPECT_EQ(first_header(answer.headers, "Content-Security-Policy").value_or(""), kPolicy);
    }
    // The bare root "/" is answered with index.html's bytes.
    EXPECT_EQ(serve_embedded(embedded_ui_files(), "/", kPolicy).body,
              test::read_file(std::string(VLS_UI_DIST_DIR) + "/index.html"));
}

TEST(EmbeddedInterface, HoldsTheTenFilesOfTheInterface) {
#if !VLS_EMBEDS_INTERFACE
    GTEST_SKIP() << "this build embeds another folder than the interface's";
#endif
    const auto paths = table_paths();
    const std::vector<std::string> fixed = {"/apple-touch-icon.png", "/favicon-32.png", "/favicon.ico",
                                            "/index.html",           "/logo-512.png",   "/logo.png"};
    std::vector<std::string> scripts, styles, vectors, others;
    for (const auto& p : paths) {
        // Hashed bundle names need at least six characters of [A-Za-z0-9_-] after "index-".
        // Anything matching none of the three patterns lands in others, which must equal fixed
        // exactly.
        if (std::regex_match(p, std::regex(R"(/assets/index-[A-Za-z0-9_-]{6,}\.js)")))
            scripts.push_back(p);
        else if (std::regex_match(p, std::regex(R"(/assets/index-[A-Za-z0-9_-]{6,}\.css)")))
            styles.push_back(p);
        else if (std::regex_match(p, std::regex(R"(/[a-z0-9-]+\.svg)")))
            vectors.push_back(p);
        else
            others.push_back(p);
    }
    EXPECT_EQ(paths.size(), 10u);
    EXPECT_EQ(others, fixed);
    // These are assertions rather than expectations because scripts[0], styles[0] and
    // vectors[0..1] are indexed below.
    ASSERT_EQ(scripts.size(), 1u);
    ASSERT_EQ(styles.size(), 1u);
    ASSERT_EQ(vectors.size(), 2u);

    // The page loads the hashed script and stylesheet; nothing the page
    // loads names the vector images or the large logo.
    const EmbeddedFile* index = find_embedded(embedded_ui_files(), "/index.html");
    ASSERT_NE(index, nullptr);
    const std::string page(index->bytes());
    EXPECT_NE(page.find(scripts[0]), std::string::npos);
    EXPECT_NE(page.find(styles[0]), std::string::npos);
    // The page and the two files it loads are each searched for the unused names without their
    // leading slash, so relative references such as "logo-512.png" are caught too.
    for (const auto& loaded : {"/index.html", scripts[0].c_str(), styles[0].c_str()}) {
        const std::string text(find_embedded(embedded_ui_files(), loaded)->bytes());
        for (const auto& unused : {vectors[0], vectors[1], std::string("/logo-512.png")})
            EXPECT_EQ(text.find(unused.substr(1)), std::string::npos) << loaded << " names " << unused;
    }
}

// The window paints the interface's base colour until the page paints; a
// stylesheet that changes it without the window would bring the flash back.
TEST(EmbeddedInterface, WindowBackgroundIsTheStylesheetsBaseColour) {
#if !VLS_EMBEDS_INTERFACE
    GTEST_SKIP() << "this build embeds another folder than the interface's";
#endif
    std::string css;
    // If several entries end in ".css", the last one in table order wins; the count test requires
    // exactly one.
    for (const auto& f : embedded_ui_files())
        if (std::string_view(f.path).ends_with(".css")) css = std::string(f.bytes());
    std::smatch base;
    // Captures the six hex digits of the --bg custom property. The \b rejects a longer hex run,
    // such as an eight-digit colour.
    ASSERT_TRUE(std::regex_search(css, base, std::regex(R"(--bg:\s*(#[0-9a-fA-F]{6})\b)"))) << "no --bg in the stylesheet";
    std::string colour = base[1];
    // Lower-casing lets the stylesheet write the digits in either case, so the window's default
    // background must be spelled in lower case to match.
    std::transform(colour.begin(), colour.end(), colour.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(colour, store::WindowConfig{}.background);
}

}  // namespace
}  // namespace vls::window
