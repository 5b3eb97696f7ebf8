/*
 * Tests bounded_quote with two ShowByte printers: plain copies each byte, and escaped prints "b"
 * as a four-byte escape. The bound is measured on the shown form. Up to 232 shown bytes come out
 * whole, and longer ones are cut to at most 200 shown bytes plus the ellipsis mark, never
 * splitting a UTF-8 letter or an escape.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/bounded_quote.hpp"

namespace vls {
namespace {

const std::string kMark = "\xe2\x80\xa6";

void plain(std::string& out, unsigned char byte) { out += static_cast<char>(byte); }

// "b" shown as an escape of four bytes, every other byte as it is.
void escaped(std::string& out, unsigned char byte) {
    if (byte == 'b') out += "\\x62";
    else out += static_cast<char>(byte);
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(BoundedQuote, ShortTextsWholeLongOnesCutAndMarked) {
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        const char* what;
        std::string text;
        ShowByte show;
        std::string shown;
    };
    // 117 two-byte letters show 234 bytes, so 100 letters stay. 198 "a" bytes leave room for only
    // 2 more, too few for a four-byte letter. 58 escapes show 232 bytes and stay whole, while 59
    // show 236 and are cut to 50.
    const Case cases[] = {
        {"empty", "", plain, ""},
        {"the longest whole quote", std::string(232, 'a'), plain, std::string(232, 'a')},
        {"one byte more is cut to the bound", std::string(233, 'a'), plain, std::string(200, 'a') + kMark},
        {"many megabytes", std::string(8u << 20, 'a'), plain, std::string(200, 'a') + kMark},
        {"two-byte letters end on the bound", repeat(e_acute, 117), plain, repeat(e_acute, 100) + kMark},
        {"a letter across the bound stays out", "a" + repeat(e_acute, 116), plain,
         "a" + repeat(e_acute, 99) + kMark},
        {"a four-byte letter across the bound", std::string(198, 'a') + repeat("\xf0\x9f\x8e\xae", 10), plain,
         std::string(198, 'a') + kMark},
        {"whole when the shown form fits", std::string(58, 'b'), escaped, repeat("\\x62", 58)},
        {"the shown form decides, not the text", std::string(59, 'b'), escaped, repeat("\\x62", 50) + kMark},
        {"an escape across the bound stays out", "a" + std::string(80, 'b'), escaped,
         "a" + repeat("\\x62", 49) + kMark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bounded_quote(c.text, c.show), c.shown);
    }
}

}  // namespace
}  // namespace vls
