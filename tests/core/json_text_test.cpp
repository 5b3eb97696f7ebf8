#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The reader's message quotes the token it stopped in. For a malformed
// string after a long well-formed part, the message is the one the same
// fault after only the part quoted gives, with the cut marked and the
// position counted in the whole text; a long token of another kind is cut
// as well.
TEST(JsonTextParse, TheQuoteOfALongTokenIsBounded) {
    const std::string mark = "\xe2\x80\xa6";
    std::string e_acute;
    for (int i = 0; i < 1 << 19; ++i) e_acute += "\xc3\xa9";
    struct Case {
        const char* fault;
        std::string content;  // the long well-formed part before the fault
        std::size_t quoted;   // bytes of it that the quote keeps
        const char* after;    // what follows the fault
    };
    const std::vector<Case> cases = {
        {"\\ud800", std::string(1 << 20, 'a'), 200, "\"}"},      // a high surrogate alone
        {"\\udc00", std::string(1 << 20, 'a'), 200, "\"}"},      // a low surrogate alone
        {"\\ud800\\u0041", std::string(1 << 20, 'a'), 200, "\"}"},
        {"\\x", std::string(1 << 20, 'a'), 200, "\"}"},          // no such escape
        {"\\u12G4", std::string(1 << 20, 'a'), 200, "\"}"},
        {"\x01", std::string(1 << 20, 'a'), 200, "\"}"},         // a control character
        {"\xc3(", std::string(1 << 20, 'a'), 200, "\"}"},        // ill-formed UTF-8
        {"\xed\xa0\x80", std::string(1 << 20, 'a'), 200, "\"}"}, // a surrogate in UTF-8
        {"", std::string(1 << 20, 'a'), 200, ""},                // no closing quotation mark
        {"\\ud800", e_acute, 200, "\"}"},                        // cut between letters
        {"\\ud800", "a" + e_acute, 199, "\"}"},
        {"\\ud800", std::string(1 << 20, 'a') + "\\\"\\\\\\n\\u00e9\\ud83d\\ude00", 200, "\"}"},
    };
    const auto column_of = [](const std::string& message) {
        return std::stoull(message.substr(message.rfind(' ') + 1));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " after " + std::to_string(c.content.size()) + " bytes");
        const std::string head = "{\"id\":1,\"json\":\"";
        const auto whole = parse_json_text(head + c.content + c.fault + c.after);
        const auto quoted = parse_json_text(head + c.content.substr(0, c.quoted) + c.fault + c.after);
        ASSERT_FALSE(whole);
        ASSERT_FALSE(quoted);
        std::string expected = quoted.message();
        const std::string lead = "last read: '\"" + c.content.substr(0, c.quoted);
        const auto at = expected.find(lead);
        ASSERT_NE(at, std::string::npos) << expected;
        expected.insert(at + lead.size(), mark);
        const auto column = column_of(expected);
        expected.replace(expected.rfind(' ') + 1, std::string::npos,
                         std::to_string(column + c.content.size() - c.quoted));
        EXPECT_EQ(whole.message(), expected);
    }
    // A long number that breaks off: its quote is cut at the bound.
    const auto number = parse_json_text("[" + std::string(1 << 20, '1') + ".]");
    ASSERT_FALSE(number);
    EXPECT_LT(number.message().size(), 400u);
    EXPECT_NE(number.message().find("last read: '" + std::string(200, '1') + mark + "'"), std::string::npos)
        << number.message();
    // Long well-formed strings, escapes and pairs included, still read whole.
    const std::string long_text = std::string(1 << 20, 'b') + "\\\"\\ud83d\\ude00" + e_acute;
    const auto read = parse_json_text("[\"" + long_text + "\",\"" + long_text + "\"]");
    ASSERT_TRUE(read) << read.message().substr(0, 300);
    EXPECT_EQ((*read)[1].get<std::string>(),
              std::string(1 << 20, 'b') + "\"\xf0\x9f\x98\x80" + e_acute);
}

}  // namespace
}  // namespace vls
