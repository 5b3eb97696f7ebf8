#include "core/bounded_quote.hpp"

namespace vls {

std::string bounded_quote(std::string_view text, ShowByte show) {
    constexpr std::string_view kCutMark = "\xe2\x80\xa6";  // …
    std::string shown;
    // Where a cut may go: the start of the shown form of a byte that begins
    // a character, within the bytes a cut keeps.
    std::size_t cut = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (shown.size() <= kQuoteBytes && (byte & 0xC0) != 0x80) cut = shown.size();
        show(shown, byte);
        if (shown.size() > kLongestWholeQuote) {
            shown.resize(cut);
            shown += kCutMark;
            return shown;
        }
    }
    return shown;
}

}  // namespace vls
