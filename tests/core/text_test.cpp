#include "core/text.hpp"

#include <gtest/gtest.h>

using tarvelo::text::is_utf8;
using tarvelo::text::trim;

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x", "x"},
        {"\u00a0\u2003name\u3000", "name"},
        {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // U+200B is not White_Space
        {"\u0085x\u2029", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_utf8("plain, \u00e9, \U0001F600"));
    EXPECT_FALSE(is_utf8("\xff"));
    EXPECT_FALSE(is_utf8("\xc0\xaf"));          // overlong slash
    EXPECT_FALSE(is_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_utf8("\xe2\x82"));          // cut short
    EXPECT_EQ(tarvelo::text::to_utf8_lossy("a\xffz"), "a\uFFFDz");
}
