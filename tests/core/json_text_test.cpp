/*
 * Checks the JSON text layer: parse_json_text reads a text into a value, or into a failure whose
 * message ends in a line and column, and write_json_pretty and write_json_compact write a value
 * back with object keys in byte order. The form tests fix both writers byte for byte, including
 * how numbers and escapes come back. The parse tests fix the nesting limit, the texts that are
 * refused and their exact messages. The last tests compare each refusal with the verdict of the
 * nlohmann reader, taken through its SAX interface; the only change allowed is that a long quoted
 * token is cut to at most 200 bytes and marked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace vls {
namespace {

// One round trip: the text to parse, then the exact pretty and compact output. A null `pretty`
// means only the compact form is checked.
struct FormCase {
    const char* input;
    const char* pretty;
    const char* compact;
};

// The pretty form indents by two spaces per level, puts ": " after each key and leaves empty
// containers as "[]" and "{}". Both forms sort keys at every depth, so {"b":1,"a":…} comes back
// with "a" first.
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
        // Only the case with non-ASCII keys leaves this null; for it, only the key order is
        // checked.
        if (c.pretty) {
            EXPECT_EQ(write_json_pretty(*parsed), c.pretty) << c.input;
        }
        EXPECT_EQ(write_json_compact(*parsed), c.compact) << c.input;
    }
}

// Each number is wrapped in an array so the top-level value is a container. An integer text stays
// an integer, even past 2^53 and at the 64-bit unsigned and signed limits. A number read as
// floating point keeps a ".0" when whole: 1E2 becomes 100.0 and 4.0 stays 4.0. Trailing zeros are
// dropped, so 0.1000 becomes 0.1.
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

// A repeated key replaces the earlier value whole; it does not merge with it, so the number 1 is
// gone and not combined with {"b":2}.
TEST(JsonTextParse, RepeatedKeyKeepsTheLastValue) {
    auto parsed = parse_json_text(R"({"a":1,"a":{"b":2}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(write_json_compact(*parsed), R"({"a":{"b":2}})");
}

// Builds `levels` openings followed by as many closings, for example nested(2, "[", "]") is
// "[[]]".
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

// Each text must fail, and every message must give a position. The cases are: empty or blank
// input, trailing data, a form feed (not JSON whitespace), a trailing comma, a missing colon, a
// comment, a byte that is not valid UTF-8, a truncated literal, an overflowing exponent, a leading
// zero, single quotes and a raw newline inside a string.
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

// Space, tab, carriage return and line feed are accepted around the value, unlike the leading form
// feed refused above.
TEST(JsonTextParse, SurroundingJsonWhitespaceIsAllowed) {
    auto parsed = parse_json_text(" \t\r\n[1]\n\r\t ");
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(write_json_compact(*parsed), "[1]");
}

// The reader's messages quote the token it stopped in: everything read since
// the start of the last string or number. Wherever that quote stands in the
// message, a long one shows its first 200 bytes and "…"; a short one, and
// the rest of the message, read as they always have.
TEST(JsonTextParse, EveryQuoteOfATokenIsBounded) {
    // The filler byte of the token under test: 'A' inside strings, '1' in numbers, or spaces that
    // the reader adds to the token after a number or literal.
    enum Kind { letters, digits, blanks };
    struct Form {
        const char* what;
        Kind kind;
        std::string before, after;  // the text around the token
        std::string head;           // the message up to the quote
        std::string quote_before, quote_after;  // the quote around the token
        std::string tail;           // the message after the quote
        std::size_t unread;         // bytes of the text after where the reader stopped
        bool fails_short = true;    // whether the short token is refused too
    };
    // The opening of a string value that is still open when the token begins, so the token is part
    // of that string.
    const std::string json = R"({"id":1,"json":")";
    const std::string invalid_string = "syntax error while parsing value - invalid string: ";
    const std::string high_alone = "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: ";
    const std::string in_object = "syntax error while parsing object - invalid literal; last read: ";
    // A later string holding 300 bytes. The reader stops before it, so its length is counted in
    // `unread`, and its own faults never reach the message.
    const std::string later_string = R"(,"z":")" + std::string(300, 'y');
    const std::vector<Form> forms = {
        // The token is a string that breaks off.
        {"a high surrogate alone", letters, json, R"(\ud800"})", invalid_string + high_alone, "\"", R"(\ud800")", "", 1},
        {"a low surrogate alone", letters, json, R"(\udc00"})",
         invalid_string + "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: ", "\"", R"(\udc00)", "", 2},
        {"a high surrogate before another letter", letters, json, R"(\ud800\u0041"})", invalid_string + high_alone,
         "\"", R"(\ud800\u0041)", "", 2},
        {"no such escape", letters, json, R"(\x"})",
         invalid_string + "forbidden character after backslash; last read: ", "\"", R"(\x)", "", 2},
        {"a short unicode escape", letters, json, R"(\u12G4"})",
         invalid_string + "'\\u' must be followed by 4 hex digits; last read: ", "\"", R"(\u12G)", "", 3},
        {"a control character", letters, json, "\x01\"}",
         invalid_string + "control character U+0001 (SOH) must be escaped to \\u0001; last read: ", "\"", "<U+0001>",
         "", 2},
        {"ill-formed UTF-8", letters, json, "\xc3(\"}", invalid_string + "ill-formed UTF-8 byte; last read: ", "\"",
         "\xc3(", "", 2},
        {"a surrogate in UTF-8", letters, json, "\xed\xa0\x80\"}", invalid_string + "ill-formed UTF-8 byte; last read: ",
         "\"", "\xed\xa0", "", 3},
        {"no closing quotation mark", letters, json, "", invalid_string + "missing closing quote; last read: ", "\"", "",
         "", 0},
        // The reader stops after a string; the quote stands inside the message.
        {"a literal where a key belongs", letters, R"({"a":")", R"(",k})",
         "syntax error while parsing object key - invalid literal; last read: ", "\"", R"(",k)",
         "; expected string literal", 1},
        {"junk after the value", letters, R"({"a":")", R"("} k)",
         "syntax error while parsing value - invalid literal; last read: ", "\"", R"("} k)", "; expected end of input", 0},
        {"junk after a member", letters, R"({"a":")", R"(" k})", in_object, "\"", R"(" k)", "; expected '}'", 1},
        {"junk before a later string that breaks off", letters, R"({"a":")", R"("k)" + later_string, in_object, "\"",
         R"("k)", "; expected '}'", later_string.size()},
        {"junk before a later string with a bad escape", letters, R"({"a":")", R"("k)" + later_string + R"(\x"})",
         in_object, "\"", R"("k)", "; expected '}'", later_string.size() + 4},
        {"a long key without its colon", letters, R"({")", R"("x})",
         "syntax error while parsing object separator - invalid literal; last read: ", "\"", R"("x)", "; expected ':'",
         1},
        {"a broken literal after a long key", letters, R"({")", R"(":tru})",
         "syntax error while parsing value - invalid literal; last read: ", "\"", R"(":tru})", "", 0},
        // The token is a number.
        {"a number without digits after its point", digits, "[", ".]",
         "syntax error while parsing value - invalid number; expected digit after '.'; last read: ", "", ".]", "", 0},
        {"a number without digits in its exponent", digits, "[-", "e]",
         "syntax error while parsing value - invalid number; expected '+', '-', or digit after exponent; last read: ",
         "-", "e]", "", 0},
        {"junk after a number", digits, R"({"a":0.)", "x}", in_object, "0.", "x", "; expected '}'", 1},
        {"an exponent too large", digits, R"({"a":1e)", "}", "number overflow parsing ", "1e", "", "", 1},
        {"an integer too large", digits, R"({"a":)", "}", "number overflow parsing ", "", "", "", 1, false},
        // Blanks after a number, or after a literal before anything reset
        // the token, belong to it.
        {"blanks after a number", blanks, R"({"a":1)", "x}", in_object, "1", "x", "; expected '}'", 1},
        {"blanks after a literal", blanks, "[true,", "x]", "syntax error while parsing value - invalid literal; last read: ",
         "[true,", "x", "", 1},
    };
    // The mark placed after a cut quote.
    const std::string mark = "\xe2\x80\xa6";
    for (const Form& form : forms) {
        for (const bool long_token : {false, true}) {
            // An integer of only five digits parses, so this form is run with the long token
            // alone.
            if (!long_token && !form.fails_short) continue;
            const char filler = form.kind == letters ? 'A' : form.kind == digits ? '1' : ' ';
            // 5 bytes stays well under the 200-byte bound. 100,000 bytes forces a cut.
            const std::string token(long_token ? 100'000 : 5, filler);
            SCOPED_TRACE(std::string(form.what) + (long_token ? ", long token" : ", short token"));
            const std::string text = form.before + token + form.after;
            const auto parsed = parse_json_text(text);
            ASSERT_FALSE(parsed);
            const std::string quote = form.quote_before + token + form.quote_after;
            // Every long quote here is plain ASCII filler, so it is cut at exactly 200 bytes, for
            // example a quotation mark and then 199 'A'.
            const std::string shown = long_token ? quote.substr(0, 200) + mark : quote;
            EXPECT_EQ(parsed.message(), form.head + "'" + shown + "'" + form.tail + " at line 1 column " +
                                            std::to_string(text.size() - form.unread));
        }
    }
}

// A cut keeps whole letters and the reader's escapes of control characters,
// and the position counts the lines of a token that spans many.
TEST(JsonTextParse, TheCutOfAQuoteKeepsLettersAndEscapesWhole) {
    // A two-byte letter repeated 50,000 times. The reader stops after the "\x" that follows it, at
    // column 9 + 100,000 + 2 = 100011.
    const std::string mark = "\xe2\x80\xa6";
    std::string e_acute;
    for (int i = 0; i < 50'000; ++i) e_acute += "\xc3\xa9";
    const auto letters = parse_json_text(R"({"json":")" + e_acute + R"(\x"})");
    ASSERT_FALSE(letters);
    // The quotation mark and 99 letters: the hundredth would end past the bound.
    EXPECT_EQ(letters.message(),
              "syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"" +
                  e_acute.substr(0, 198) + mark + "' at line 1 column 100011");

    const auto lines = parse_json_text("[1," + std::string(100'000, '\n') + "x]");
    ASSERT_FALSE(lines);
    std::string shown_lines = "1,";
    for (int i = 0; i < 24; ++i) shown_lines += "<U+000A>";
    EXPECT_EQ(lines.message(),
              "syntax error while parsing value - invalid literal; last read: '" + shown_lines + mark +
                  "' at line 100001 column 1");

    // Long well-formed strings, escapes and pairs included, still read whole.
    const std::string long_text = std::string(1 << 20, 'b') + "\\\"\\ud83d\\ude00" + e_acute;
    // The same text twice, so the second element is read after a long first one. Its escapes must
    // be decoded: \" gives a quote, and the surrogate pair gives one four-byte letter.
    const auto read = parse_json_text("[\"" + long_text + "\",\"" + long_text + "\"]");
    ASSERT_TRUE(read) << read.message().substr(0, 300);
    EXPECT_EQ((*read)[1].get<std::string>(), std::string(1 << 20, 'b') + "\"\xf0\x9f\x98\x80" + e_acute);
}

// What the library's own reader says of a text: its message without the
// name and position it puts in front, the token it quotes, and where it
// stopped.
struct LibraryVerdict {
    // Stays true unless parse_error is called.
    bool ok = true;
    std::string message;
    std::string token;
    std::size_t position = 0;
};

// Every value handler returns true, so the library reads to the end or to its first error. Only
// parse_error records anything.
struct LibraryRecorder : nlohmann::json_sax<nlohmann::json> {
    LibraryVerdict verdict;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // The first erase removes the bracketed exception name. A parse error also has a position
    // prefix ending in ": ", which the second erase removes, so `message` compares to ours before
    // the position is added. Returning false stops the parse.
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        what.erase(0, what.find("] ") + 2);
        if (what.starts_with("parse error")) what.erase(0, what.find(": ") + 2);
        verdict = {false, what, token, position};
        return false;
    }
};

LibraryVerdict library_verdict(const std::string& text) {
    LibraryRecorder recorder;
    nlohmann::json::sax_parse(text, &recorder);
    return recorder.verdict;
}

std::string position_of(const std::string& text, std::size_t consumed) {
    const std::string_view read(text.data(), std::min(consumed, text.size()));
    const std::size_t last_break = read.rfind('\n');
    const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    return " at line " + std::to_string(std::count(read.begin(), read.end(), '\n') + 1) + " column " +
           std::to_string(read.size() - line_start);
}

// Texts put together from pieces that end the reader's tokens in every way
// (mid-string, mid-number, mid-literal, in blanks, at the end): each refusal
// is the library's own message for it, with only the quote of its token
// bounded, at the position where the library stopped.
TEST(JsonTextParse, RefusalsAreTheReadersOwnWithTheQuoteBounded) {
    // Pieces that end tokens in every way: broken escapes, stray bytes, literals, number parts,
    // blanks and line breaks. The 3000-byte pieces make tokens long enough to be cut.
    const std::vector<std::string> pieces = {
        "{", "}", "[", "]", ",", ":", "\"", "\"a\"", "\\", "\\u", "d800", "\\udc00", "x", "1", "-", ".", "e", "E+",
        " ", "\n", "\r\n", "true", "nul", "\x01", "\xc3", "\xc3\xa9", "\xed\xa0", "\xef", std::string(3000, 'a'),
        std::string(3000, '7'), std::string(3000, ' '), std::string(400, '\n'), std::string(150, '\t'),
    };
    const std::string mark = "\xe2\x80\xa6";
    // A fixed seed, so each run builds the same 4000 texts and a failure can be reproduced.
    std::uint32_t seed = 12345;
    // A linear congruential step. The low 8 bits are dropped before taking the remainder.
    const auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    int refused = 0;
    int cut = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const std::uint32_t count = 1 + next(10);
        for (std::uint32_t i = 0; i < count; ++i) text += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
        // Texts opening with these three bytes are refused before the reader runs, so the
        // library's verdict does not apply to them.
        if (text.starts_with("\xef\xbb\xbf")) continue;  // refused before the reader reads
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 120)) + " of " + std::to_string(text.size()) + " bytes");
        const LibraryVerdict library = library_verdict(text);
        const auto ours = parse_json_text(text);
        // Both readers must accept and refuse exactly the same texts.
        ASSERT_EQ(ours.ok(), library.ok);
        if (library.ok) continue;
        ++refused;
        std::string expected = library.message;
        const std::string quote = "'" + library.token + "'";
        const auto at = expected.find(quote);
        // A cut is expected only where the message quotes the token verbatim and the token is
        // longer than 232 bytes. Shorter ones must appear unchanged.
        if (at != std::string::npos && library.token.size() > 232) {
            ++cut;
            // Start at 200 and back up past UTF-8 continuation bytes (10xxxxxx), so the cut never
            // splits a letter.
            std::size_t keep = 200;
            while ((static_cast<unsigned char>(library.token[keep]) & 0xC0) == 0x80) --keep;
            // A "<U+XXXX>" escape is 8 bytes. If one starts fewer than 8 bytes before `keep`, the
            // cut would split it, so the cut moves to its start.
            if (const auto escape = library.token.rfind("<U+", keep); escape != std::string::npos && escape + 8 > keep)
                keep = escape;
            // Only the first quote of the token in the message is replaced; the rest stays the
            // library's own text.
            expected.replace(at, quote.size(), "'" + library.token.substr(0, keep) + mark + "'");
        }
        // Compared in full: the library's message, with at most its quote cut, followed by the
        // position where the library stopped.
        EXPECT_EQ(ours.message(), expected + position_of(text, library.position));
        // With the quote bounded, no message reaches 600 bytes, even when tokens run to thousands
        // of bytes.
        EXPECT_LT(ours.message().size(), 600u);
    }
    // The pieces do reach every kind of ending, long tokens included.
    EXPECT_GT(refused, 3000);
    // These floors make sure the random texts really reached refusals and cut quotes, so the
    // comparisons above were not passed by skipping them.
    EXPECT_GT(cut, 300);
}

}  // namespace
}  // namespace vls
