/*
 * Tests the JSON argument readers and CallArgs. Each read_* reader must accept in-range values of
 * its type and refuse the rest with an exact message of the form "invalid type|value: <found>,
 * expected <type>". CallArgs must put the key and command name before that message. A found string
 * is quoted with escapes like a debug print and cut after 200 printed bytes with an ellipsis mark.
 * A null counts as missing only for keys read through optional.
 */
#include <gtest/gtest.h>

#include "core/args.hpp"

namespace vls {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// A JSON text to parse, paired with the exact refusal expected from the reader.
struct ReaderCase {
    const char* value;
    const char* reason;  // nullptr: accepted
};

// Parses each case and runs the reader on it; when a refusal is expected but the reader accepts,
// "<accepted>" is compared instead, so the failure output shows what went wrong.
template <class Reader>
void expect_reader(Reader reader, const char* name, std::initializer_list<ReaderCase> cases) {
    for (const auto& c : cases) {
        auto read = reader(parse(c.value));
        if (c.reason)
            EXPECT_EQ(read ? std::string("<accepted>") : read.message(), c.reason) << name << " " << c.value;
        else
            EXPECT_TRUE(read.ok()) << name << " " << c.value << ": " << read.message();
    }
}

TEST(ArgReaders, RefuseWithTheJsonReadersWords) {
    // Integral floats such as 5.0 and 1e3 are still refused as floating point, and 1e3 is printed
    // in its parsed form 1000.0, not as written.
    expect_reader(read_u32, "u32",
                  {{"0", nullptr},
                   {"4294967295", nullptr},
                   {"4294967296", "invalid value: integer `4294967296`, expected u32"},
                   {"-1", "invalid value: integer `-1`, expected u32"},
                   {"1.5", "invalid type: floating point `1.5`, expected u32"},
                   {"5.0", "invalid type: floating point `5.0`, expected u32"},
                   {"1e3", "invalid type: floating point `1000.0`, expected u32"},
                   {"\"abc\"", "invalid type: string \"abc\", expected u32"},
                   {"true", "invalid type: boolean `true`, expected u32"},
                   {"null", "invalid type: null, expected u32"},
                   {"[1]", "invalid type: sequence, expected u32"},
                   {"{}", "invalid type: map, expected u32"}});
    expect_reader(read_f64, "f64",
                  {{"7", nullptr}, {"-2.5", nullptr}, {"\"7\"", "invalid type: string \"7\", expected f64"}});
    expect_reader(read_usize, "usize",
                  {{"18446744073709551615", nullptr}, {"-1", "invalid value: integer `-1`, expected usize"}});
    expect_reader(read_u8, "u8", {{"255", nullptr}, {"300", "invalid value: integer `300`, expected u8"}});
    // A number is not a boolean: 0 is refused rather than read as false.
    expect_reader(read_bool, "bool", {{"false", nullptr}, {"0", "invalid type: integer `0`, expected a boolean"}});
    expect_reader(read_string, "string",
                  {{"\"\"", nullptr}, {"\"a\\\"b\"", nullptr}, {"1", "invalid type: integer `1`, expected a string"}});
}

TEST(ArgReaders, QuotesStringsLikeADebugPrint) {
    // The quote and newline inside the found string come back as the escapes \" and \n; the next
    // case shows a backslash doubled.
    EXPECT_EQ(describe_found(parse(R"("say \"hi\"\n")")), R"(string "say \"hi\"\n")");
    EXPECT_EQ(describe_found(parse(R"("C:\\x")")), R"(string "C:\\x")");
}

// A found string may be as long as the page's message; the quote of a long
// one shows its first 200 bytes as printed, and "…".
TEST(ArgReaders, TheQuoteOfALongFoundStringIsBounded) {
    const std::string mark = "\xe2\x80\xa6";
    std::string breaks;
    for (int i = 0; i < 100; ++i) breaks += "\\n";
    struct Case {
        const char* what;
        std::string value;
        std::string quoted;
    };
    // Up to 232 printed bytes are shown whole, and anything longer keeps only its first 200 plus
    // the mark. 117 newlines print as 234 bytes, so 100 escapes (200 bytes) stay. After a leading
    // "a", 99 quote escapes reach 199 bytes and the 100th would end at 201, so it is left out
    // whole.
    const Case cases[] = {
        {"the longest whole quote", std::string(232, 'a'), std::string(232, 'a')},
        {"one byte more", std::string(233, 'a'), std::string(200, 'a') + mark},
        {"10 MB", std::string(10u << 20, '7'), std::string(200, '7') + mark},
        {"escapes count as printed", std::string(117, '\n'), breaks + mark},
        {"an escape across the bound stays out", "a" + std::string(117, '"'), "a" + [] {
             std::string quotes;
             for (int i = 0; i < 99; ++i) quotes += "\\\"";
             return quotes;
         }() + mark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe_found(Json(c.value)), "string \"" + c.quoted + "\"");
    }
    // The refusal of a call quotes the same bound.
    const Json args = {{"time", std::string(10u << 20, '7')}};
    // number reads an f64, so the 10 MB string is refused, and the call-level message carries the
    // same bounded quote.
    const auto time = CallArgs("extract_frame", args).number("time");
    ASSERT_FALSE(time.ok());
    EXPECT_EQ(time.message(), "invalid args `time` for command `extract_frame`: invalid type: string \"" +
                                  std::string(200, '7') + mark + "\", expected f64");
}

TEST(ArgReaders, SinglePrecisionRoundsOnce) {
    // 16777217 is not a float; converting straight gives 16777216.
    EXPECT_EQ(*read_f32(parse("16777217")), 16777216.0f);
    // 0.55 must equal the compiler's own float rounding of the literal.
    EXPECT_EQ(*read_f32(parse("0.55")), 0.55f);
}

TEST(CallArgs, RefusalTextNamesKeyCommandAndReason) {
    // The key extra is never read, and nothing here checks it.
    const Json args = parse(R"({"time": "12", "extra": 1})");
    CallArgs call("extract_frame", args);
    auto source = call.string("source");
    ASSERT_FALSE(source.ok());
    // The reason for a missing key names the command and key again, after the shared prefix.
    EXPECT_EQ(source.message(),
              "invalid args `source` for command `extract_frame`: command extract_frame missing required key source");
    auto time = call.number("time");
    ASSERT_FALSE(time.ok());
    EXPECT_EQ(time.message(),
              "invalid args `time` for command `extract_frame`: invalid type: string \"12\", expected f64");
}

TEST(CallArgs, NullIsMissingOnlyForOptionalKeys) {
    const Json args = parse(R"({"height": null, "video": null})");
    CallArgs call("make_proxy", args);
    // A null height falls back to the default 1080, while the same null for a required string is a
    // type error.
    auto height = call.optional("height", read_u32, 1080u);
    ASSERT_TRUE(height.ok());
    EXPECT_EQ(*height, 1080u);
    auto video = call.string("video");
    ASSERT_FALSE(video.ok());
    EXPECT_EQ(video.message(), "invalid args `video` for command `make_proxy`: invalid type: null, expected a string");

    const Json given = parse(R"({"height": 720})");
    EXPECT_EQ(*CallArgs("make_proxy", given).optional("height", read_u32, 1080u), 720u);
    // An optional value that is present but invalid is refused, not replaced by the default.
    const Json bad = parse(R"({"height": -720})");
    EXPECT_EQ(CallArgs("make_proxy", bad).optional("height", read_u32, 1080u).message(),
              "invalid args `height` for command `make_proxy`: invalid value: integer `-720`, expected u32");
}

}  // namespace
}  // namespace vls
