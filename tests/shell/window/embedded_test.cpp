/*
 * Checks the embedded interface files and the asset scheme. mime_type_for picks a Content-Type
 * from a path's extension. find_embedded looks a URL path up in a fixed table. serve_embedded
 * wraps the match, or a 404, in a SchemeAnswer that carries the given Content-Security-Policy.
 * serve_asset serves a local file only when the file resolves inside a scope. Each test is
 * table-driven and reports the failing path with each expectation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/window/embedded.hpp"
#include "support/test_support.hpp"

namespace vls::window {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// The tables are brace-initialised char lists with no terminator, so sizeof gives exact byte
// counts: kIndex is 4 bytes, which is why the page answer's Content-Length is "4".
const unsigned char kIndex[] = {'<', 'h', '1', '>'};
const unsigned char kScript[] = {'l', 'e', 't', ' ', 'a'};
const unsigned char kIcon[] = {0, 1, 2};
// The fourth entry reuses the script bytes under a name with a space, so a percent-encoded request
// ("%20") can be matched against it.
const EmbeddedFile kFiles[] = {
    {"/index.html", kIndex, sizeof kIndex},
    {"/assets/index-Bx3kQ9aZ.js", kScript, sizeof kScript},
    {"/favicon.ico", kIcon, sizeof kIcon},
    {"/assets/a b.css", kScript, sizeof kScript},
};

std::string header(const SchemeAnswer& a, const std::string& name) {
    auto v = first_header(a.headers, name);
    return v ? std::string(*v) : "<none>";
}

TEST(EmbeddedFiles, MimeTypes) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The cases show that only the text after the last dot counts (".js.map" gives JSON,
    // ".tar.zst" is unknown). Letters match in any case (".SVG", ".JPeG"). A dot in a folder name
    // or at the start of a name gives no extension.
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-Bx3kQ9aZ.js", "text/javascript"},
        {"/assets/index-1a2b.css", "text/css"},
        {"/favicon.ico", "image/x-icon"},
        {"/favicon-32.png", "image/png"},
        {"/apple-touch-icon.png", "image/png"},
        {"/logo.SVG", "image/svg+xml"},
        {"/photo.JPeG", "image/jpeg"},
        {"/fonts/x.woff2", "font/woff2"},
        {"/assets/index.js.map", "application/json"},
        {"/README", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
        {"/archive.tar.zst", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(EmbeddedFiles, LookupByUrlPath) {
    struct Case {
        const char* path;
        const char* found;  // null: absent
    };
    // An empty path or "/" both find the index, and a query is dropped before lookup. Escapes are
    // decoded, but names are not lowered. A folder, a name without its leading slash, or a ".."
    // step finds nothing.
    const Case cases[] = {
        {"/index.html", "/index.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/assets/index-Bx3kQ9aZ.js", "/assets/index-Bx3kQ9aZ.js"},
        {"/assets/index-Bx3kQ9aZ.js?v=2", "/assets/index-Bx3kQ9aZ.js"},
        {"/assets/a%20b.css", "/assets/a b.css"},
        {"/assets/index-bx3kq9az.js", nullptr},  // names keep their case
        {"/assets/", nullptr},
        {"/index.htm", nullptr},
        {"index.html", nullptr},
        {"/../index.html", nullptr},
    };
    for (const auto& c : cases) {
        const EmbeddedFile* f = find_embedded(kFiles, c.path);
        if (c.found) {
            ASSERT_NE(f, nullptr) << c.path;
            EXPECT_EQ(f->path, c.found) << c.path;
        } else {
            EXPECT_EQ(f, nullptr) << c.path;
        }
    }
}

TEST(EmbeddedFiles, AnswersCarryThePolicy) {
    const std::string policy = "default-src 'self'";
    // The page answer's headers are compared as an exact sequence, so their order is part of what
    // is checked.
    const SchemeAnswer page = serve_embedded(kFiles, "/index.html", policy);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<h1>");
    EXPECT_EQ(page.headers, (Headers{{"Content-Type", "text/html"},
                                     {"Content-Security-Policy", policy},
                                     {"Content-Length", "4"}}));
    const SchemeAnswer script = serve_embedded(kFiles, "/assets/index-Bx3kQ9aZ.js", policy);
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
    EXPECT_EQ(script.body, "let a");
    const SchemeAnswer icon = serve_embedded(kFiles, "/favicon.ico", policy);
    // The expected string is built with an explicit length of 3 because it starts with a NUL byte;
    // without the length it would be empty.
    EXPECT_EQ(icon.body, std::string("\0\1\2", 3));

    const SchemeAnswer missing = serve_embedded(kFiles, "/nope.js", policy);
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
    // The policy header is sent even on a 404, so a missing file gets the same policy as a found
    // one.
    EXPECT_EQ(header(missing, "Content-Security-Policy"), policy);
}

// Builds a request path from an absolute local path: the path is percent-encoded by the test
// helper and "/" is put in front.
std::string encoded(const std::string& path) { return "/" + test::percent_encoded(path); }

TEST(AssetScheme, ServesOnlyInsideTheScope) {
    ScratchDir scratch("vls-asset");
    const fs::path work = scratch.path() / "work";
    fs::create_directories(work);
    fs::create_directories(scratch.path() / "outside");
    test::write_file((work / "frame.png").string(), "PNGDATA");
    test::write_file((scratch.path() / "outside/secret.txt").string(), "secret");
    // sneaky.png lies inside the work folder but links to a file outside it, so the scope check
    // must look at where the link leads.
    fs::create_symlink(scratch.path() / "outside/secret.txt", work / "sneaky.png");
    const std::vector<store::ScopeEntry> scope = {{"$TEMP/**", work.string()}};

    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // The cases cover the main outcomes. A ".." step out of the work folder, the outside file
    // named directly, and the link all give 403. A missing file or the work folder itself gives
    // 404. A query after the path is ignored, and a relative path is never looked up.
    const Case cases[] = {
        {encoded((work / "frame.png").string()), 200, "PNGDATA"},
        {encoded((work / "frame.png").string()) + "?t=1712345678901", 200, "PNGDATA"},
        {encoded((work / "../outside/secret.txt").string()), 403, ""},
        {encoded((scratch.path() / "outside/secret.txt").string()), 403, ""},
        {encoded((work / "sneaky.png").string()), 403, ""},
        {encoded((work / "missing.png").string()), 404, ""},
        {encoded(work.string()), 404, ""},
        {"/frame.png", 404, ""},  // relative paths are never resolved
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const SchemeAnswer a = serve_asset(c.path, scope);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        // Every answer, failures included, carries a wildcard Access-Control-Allow-Origin.
        EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*");
        if (c.status == 200) {
            EXPECT_EQ(header(a, "Content-Type"), "image/png");
        }
    }
}

}  // namespace
}  // namespace vls::window
