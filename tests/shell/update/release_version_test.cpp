/*
 * Tests parsing and ordering of release versions, and reading of the release feed. The version
 * tests compare every pair in an ascending list, which checks semantic version precedence in both
 * directions. They also list texts that parse_release_version must refuse. The feed tests check
 * that parse_feed takes only the named platform's entry. They also check that each malformed feed
 * is reported with a message that starts with fixed wording.
 */
#include <gtest/gtest.h>

#include "shell/update/release_version.hpp"
#include "shell/update/update_feed.hpp"

namespace vls::update {
namespace {

TEST(ReleaseVersion, OrdersBySemanticVersionPrecedence) {
    // Each row orders strictly before the next.
    const char* ascending[] = {
        "0.0.9",          "0.1.0-alpha",      "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta",
        "0.1.0-beta.2",   "0.1.0-beta.11",    "0.1.0-rc.1",    "0.1.0",            "0.1.1",
        "0.2.0",          "0.10.0",           "1.0.0",         "1.0.10",           "18446744073709551615.0.0",
    };
    // Every pair is compared, including each row with itself. For i < j the result must be
    // negative and for i == j zero, so for i > j the two expectations leave only a positive
    // result.
    const std::size_t n = std::size(ascending);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // The rows cover several rules: numeric identifiers compare as numbers (beta.2 before
            // beta.11), a shorter identifier list comes before a longer one with the same start
            // (alpha before alpha.1), and a numeric identifier comes before an alphanumeric one
            // (alpha.1 before alpha.beta). The last row has a major of 2^64−1, the largest value
            // that fits in 64 bits.
            const auto a = parse_release_version(ascending[i]);
            const auto b = parse_release_version(ascending[j]);
            ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
            const int c = compare_versions(*a, *b);
            EXPECT_EQ(c < 0, i < j) << ascending[i] << " vs " << ascending[j];
            EXPECT_EQ(c == 0, i == j) << ascending[i] << " vs " << ascending[j];
        }
    }
    // Build metadata has no part in the order.
    EXPECT_EQ(compare_versions(*parse_release_version("0.1.0+abc"), *parse_release_version("0.1.0")), 0);
    // This also holds with a pre-release present: only the text after '+' differs, and the result
    // is still equal.
    EXPECT_EQ(compare_versions(*parse_release_version("0.1.0-rc.1+x"), *parse_release_version("0.1.0-rc.1+y")), 0);
}

TEST(ReleaseVersion, RefusesWhatIsNotAVersion) {
    // The refused texts include leading zeros in a numeric part or a numeric pre-release
    // identifier, and empty identifiers (a trailing '-' or '+', or "a..b"). They also include
    // characters outside the allowed set (underscore, space), surrounding spaces, a 'v' prefix, a
    // sign, and too few or too many parts. The last kind is a major of 2^64, one past what 64 bits
    // can hold.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                             "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "1.2.3-a b", " 1.2.3", "1.2.3 ",
                             "1.-2.3", "18446744073709551616.0.0", "a.b.c", "1.2.x"})
        EXPECT_FALSE(parse_release_version(text)) << '"' << text << '"';
    // A hyphen inside an identifier is allowed, so "x-y" stays a single identifier, and the build
    // metadata after '+' does not appear in pre_release.
    const auto v = parse_release_version("12.0.7-rc.1.x-y+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 12u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->patch, 7u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
}

TEST(UpdateFeed, ReadsTheEntryOfThePlatform) {
    // The feed carries an unknown key ("extra") and a second platform. Only the entry keyed by the
    // second argument is read, and version_text keeps the feed's text while version holds its
    // parsed parts.
    const auto release = parse_feed(R"({"version":"0.2.0","notes":"Faster.","extra":[1],
        "platforms":{"linux-x86_64":{"url":"https://u.example/a","signature":"c2ln"},
                     "windows-x86_64":{"url":"https://u.example/b.msi","signature":"d2lu"}}})",
                                    "windows-x86_64");
    ASSERT_TRUE(release) << release.message();
    EXPECT_EQ(release->version_text, "0.2.0");
    EXPECT_EQ(release->version.minor, 2u);
    EXPECT_EQ(release->notes, "Faster.");
    EXPECT_EQ(release->url, "https://u.example/b.msi");
    EXPECT_EQ(release->signature, "d2lu");

    // A JSON null for "notes" reads as empty text, whereas a number there is refused (see the next
    // test).
    const auto no_notes =
        parse_feed(R"({"version":"1.0.0","notes":null,"platforms":{"p":{"url":"u","signature":"s"}}})", "p");
    ASSERT_TRUE(no_notes) << no_notes.message();
    EXPECT_EQ(no_notes->notes, "");
}

TEST(UpdateFeed, RefusesMalformedFeeds) {
    struct Case {
        const char* text;
        std::string message;  // the start of it
    };
    // Every case asks for platform "p". An absent "p" entry and a "p" that is not an object give
    // the same "offers no download" message, and "not JSON" cases carry the JSON parser's own
    // detail after the colon.
    const Case cases[] = {
        {"", "the release feed is not JSON: "},
        {"<html>", "the release feed is not JSON: "},
        {R"({"version":"0.2.0",)", "the release feed is not JSON: "},
        {"[]", "the release feed is not a JSON object"},
        {R"({"platforms":{}})", "the release feed has no \"version\""},
        {R"({"version":2,"platforms":{}})", "the release feed's \"version\" is not text"},
        {R"({"version":"next","platforms":{}})", "the release feed's version is not a version: \"next\""},
        {R"({"version":"1.0.0","notes":5,"platforms":{}})", "the release feed's \"notes\" is not text"},
        {R"({"version":"1.0.0"})", "the release feed has no \"platforms\" object"},
        {R"({"version":"1.0.0","platforms":[]})", "the release feed has no \"platforms\" object"},
        {R"({"version":"1.0.0","platforms":{"q":{}}})", "the release feed offers no download for p"},
        {R"({"version":"1.0.0","platforms":{"p":"u"}})", "the release feed offers no download for p"},
        {R"({"version":"1.0.0","platforms":{"p":{"signature":"s"}}})", "the release feed has no \"url\" for p"},
        {R"({"version":"1.0.0","platforms":{"p":{"url":"u","signature":7}}})",
         "the release feed's \"signature\" for p is not text"},
    };
    for (const auto& c : cases) {
        const auto release = parse_feed(c.text, "p");
        ASSERT_FALSE(release) << c.text;
        // substr keeps only the expected prefix. If the message is shorter, substr returns all of
        // it and the comparison fails instead of throwing.
        EXPECT_EQ(release.message().substr(0, c.message.size()), c.message) << release.message();
    }
}

}  // namespace
}  // namespace vls::update
