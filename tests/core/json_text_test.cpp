#include <gtest/gtest.h>

#include "core/json_text.hpp"

namespace vls {
namespace {

struct FormCase {
    const char* input;
    const char* pretty;
    const char* compact;
};

TEST(JsonTextForms, PrettyAndCompactByteForByte) {
    const FormCase cases[] = {
        {"[]", "[]", "[]"},
        {"{}", "{}", "{}"},
        {" [ {} , [ ] ] ", "[\n  {},\n  []\n]", "[{},[]]"},
        {R"([{"b":1,"a":{"y":[true,null],"x":false}}])",
         "[\n  {\n    \"a\": {\n      \"x\": false,\n      \"y\": [\n        true,\n        null\n      ]\n    },\n"
         "    \"b\": 1\n  }\n]",
         R"([{"a":{"x":false,"y":[true,null]},"b":1}])"},
        // Keys in ascending byte order: capitals, then lower case, then non-ASCII.
        {"{\"b\":1,\"\xc3\xa9\":2,\"a\":3,\"B\":4,\"aa\":5}", nullptr,
         "{\"B\":4,\"a\":3,\"aa\":5,\"b\":1,\"\xc3\xa9\":2}"},
        {"\"x\"", "\"x\"", "\"x\""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_text(c.input);
        ASSERT_TRUE(parsed) << c.input << ": " << parsed.message();
        if (c.pretty) {
            EXPECT_EQ(write_json_pretty(*parsed), c.pretty) << c.input;
        }
        EXPECT_EQ(write_json_compact(*parsed), c.compact) << c.input;
    }
}

TEST(JsonTextForms, NumbersReadBackInTheirShortestForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.4", "0.4"},
        {"4", "4"},
        {"4.0", "4.0"},
        {"-0.5", "-0.5"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"1E2", "100.0"},
        {"1e16", "1e16"},
        {"123456789012345678", "123456789012345678"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1.5e-7", "1.5e-7"},
        {"0.00001", "0.00001"},
        {"2.5e300", "2.5e300"},
        {"0.1000", "0.1"},
    };
    for (const auto& [input, written] : cases) {
        auto parsed = parse_json_text(std::string("[") + input + "]");
        ASSERT_TRUE(parsed) << input << ": " << parsed.message();
        EXPECT_EQ(write_json_compact(*parsed), std::string("[") + written + "]") << input;
    }
}

TEST(JsonTextForms, StringEscapes) {
    // Short forms for the five usual controls, \u00XX for the others, and
    // everything else (slash, DEL, non-ASCII) as it is.
    const std::string input = R"(["q\"b\\s/\b\t\n\f\r\u0001\u001f\u007f\u00e9\ud83c\udfae"])";
    auto parsed = parse_json_text(input);
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(write_json_compact(*parsed),
              "[\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x8e\xae\"]");
}

TEST(JsonTextParse, RepeatedKeyKeepsTheLastValue) {
    auto parsed = parse_json_text(R"({"a":1,"a":{"b":2}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(write_json_compact(*parsed), R"({"a":{"b":2}})");
}

std::string nested(int levels, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

TEST(JsonTextParse, NestingLimit) {
    EXPECT_TRUE(parse_json_text(nested(127, "[", "]")));
    EXPECT_TRUE(parse_json_text("{\"a\":" + nested(126, "[", "]") + "}"));

    auto too_deep = parse_json_text(nested(128, "[", "]"));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.message(), "recursion limit exceeded at line 1 column 128");

    auto mixed = parse_json_text("{\"k\":\n" + nested(127, "[", "]") + "}");
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.message(), "recursion limit exceeded at line 2 column 127");
}

TEST(JsonTextParse, MalformedTextsFailWithAPosition) {
    const char* cases[] = {
        "", "   ", "[] x", "[][]", "\f[]", "[1,]", "{\"a\" 1}", "[1] // note", "[\"\xff\"]", "nul", "[1e400]",
        "[01]", "'a'", "[\"a\nb\"]",
    };
    for (const char* text : cases) {
        auto parsed = parse_json_text(text);
        ASSERT_FALSE(parsed) << '"' << text << '"';
        EXPECT_NE(parsed.message().find(" at line "), std::string::npos) << parsed.message();
    }
}

TEST(JsonTextParse, ErrorPositionsCountLinesAndBytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"[1,x]", " at line 1 column 4"},
        {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
        {"[\n  1,\n  x]", " at line 3 column 3"},
        {"[1e400]", "number overflow parsing '1e400' at line 1 column 6"},
        {"[\"ok\",\n -1e999]", "number overflow parsing '-1e999' at line 2 column 7"},
        // The reader's own wording, without its exception name or position prefix.
        {"[1,x]", "syntax error while parsing value - invalid literal; last read: '1,x' at line 1 column 4"},
    };
    for (const auto& [text, tail] : cases) {
        auto parsed = parse_json_text(text);
        ASSERT_FALSE(parsed) << text;
        const std::string message = parsed.message();
        const std::string expected_tail = tail;
        ASSERT_GE(message.size(), expected_tail.size()) << message;
        EXPECT_EQ(message.substr(message.size() - expected_tail.size()), expected_tail) << message;
    }
}

TEST(JsonTextParse, SurroundingJsonWhitespaceIsAllowed) {
    auto parsed = parse_json_text(" \t\r\n[1]\n\r\t ");
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(write_json_compact(*parsed), "[1]");
}

}  // namespace
}  // namespace vls
