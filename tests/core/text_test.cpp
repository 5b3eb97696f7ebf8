#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace vls {
namespace {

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
        EXPECT_EQ(decode_utf8_strict(c.bytes).has_value(), c.bytes == c.text);
    }
}

TEST(JsonWriter, KeepsFieldOrderAndWidths) {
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
