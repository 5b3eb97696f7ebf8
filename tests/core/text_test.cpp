/*
 * Checks the text helpers through tables of cases. Lenient UTF-8 decoding puts one replacement per
 * invalid sequence, and strict decoding rejects that same input. decode_utf8_at reads one
 * well-formed sequence at a byte offset and reports its value and byte length. Trimming strips
 * Unicode white space only at the two ends and stops at malformed bytes. The JSON object writer
 * keeps its fields in call order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace vls {
namespace {

// UTF-8 bytes of the replacement character that lenient decoding writes in place of each invalid
// sequence or maximal subpart.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, LenientReplacesEachInvalidSequence) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + kReplacement + "b"},
        // A truncated three-byte sequence is one maximal subpart: one replacement.
        {"x\xE2\x82", "x" + kReplacement},
        {"\xE2\x82" "A", kReplacement + "A"},
        // Overlong and surrogate encodings are invalid byte by byte.
        {"\xC0\xAF", kReplacement + kReplacement},
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lenient(c.bytes), c.text);
        // Strict decoding must succeed exactly for the cases whose lenient output equals the
        // input, that is, those with no replacement; the empty string counts as valid.
        EXPECT_EQ(decode_utf8_strict(c.bytes).has_value(), c.bytes == c.text);
    }
}

TEST(Utf8, DecodesOneWellFormedSequenceAt) {
    struct Case {
        std::string bytes;
        std::size_t pos;
        std::optional<CodePoint> want;
    } cases[] = {
        {"a", 0, CodePoint{U'a', 1}},
        {"x\xC3\xA9", 1, CodePoint{0xE9, 2}},
        {"\xE3\x80\x80", 0, CodePoint{0x3000, 3}},
        {"\xF0\x9F\x98\x80", 0, CodePoint{0x1F600, 4}},
        {"\xC3\xA9", 1, std::nullopt},              // a continuation byte
        {"\xE3\x80", 0, std::nullopt},              // truncated
        {"\xC0\xA0", 0, std::nullopt},              // overlong space
        {"\xED\xA0\x80", 0, std::nullopt},          // surrogate
        {"\xF4\x90\x80\x80", 0, std::nullopt},      // above U+10FFFF
        {"a", 1, std::nullopt},                     // past the end
    };
    for (const auto& c : cases) {
        const auto cp = decode_utf8_at(c.bytes, c.pos);
        // Asserting first that both are present or both are absent stops the case before c.want is
        // dereferenced, so the value and length checks below run only when both hold a code point.
        ASSERT_EQ(cp.has_value(), c.want.has_value()) << c.bytes;
        if (cp) {
            EXPECT_EQ(cp->value, c.want->value) << c.bytes;
            EXPECT_EQ(cp->length, c.want->length) << c.bytes;
        }
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    // No-break, ideographic and line-separator spaces, each a multi-byte sequence that the trimmer
    // must recognise as white space.
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", line_sep = "\xE2\x80\xA8";
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {" \t30000/1001\r\n", "30000/1001"},
        {nbsp + "25" + ideographic + line_sep, "25"},
        {"a " + nbsp + " b", "a " + nbsp + " b"},
        {" \v\f" + nbsp, ""},
        {"", ""},
        // Not white space: zero-width space, and a non-breaking space whose
        // bytes are cut or overlong; trimming stops there.
        {"\xE2\x80\x8B" "1 ", "\xE2\x80\x8B" "1"},
        {" \xA0" "1\xC2", "\xA0" "1\xC2"},
        {"\xC0\xA0" "1" "\xC0\xA0", "\xC0\xA0" "1" "\xC0\xA0"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.want) << c.text;
}

TEST(JsonWriter, KeepsFieldOrderAndWidths) {
    // Each typed setter fixes how its number prints: f64 keeps a fractional part on a whole value
    // (12.0), f32 prints 0.6123f as 0.6123, quotes inside strings are escaped, and a non-finite
    // double becomes null.
    const std::string text = JsonObjectWriter()
                                 .u64("width", 1920)
                                 .f64("duration", 12.0)
                                 .f32("confidence", 0.6123f)
                                 .string("vcodec", "h264 \"main\"")
                                 .boolean("hasAudio", false)
                                 .f64("fps", 1.0 / 0.0)
                                 .finish();
    EXPECT_EQ(text,
              R"({"width":1920,"duration":12.0,"confidence":0.6123,"vcodec":"h264 \"main\"","hasAudio":false,"fps":null})");
    EXPECT_EQ(JsonObjectWriter().finish(), "{}");
}

}  // namespace
}  // namespace vls
