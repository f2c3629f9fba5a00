#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/process_locale.hpp"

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

// Qt sets the C library's locale from LANG; lower-casing must not follow it. Under Turkish the C library
// keeps 'I' as it is (UTF-8) or makes it a dotless i byte (ISO-8859-9).
TEST(Text, LowerIsFullUnicodeWhateverTheLocale) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"INITIALIZING", "initializing"},
        {"ACTIVE_HEALTHY", "active_healthy"},
        {"\u00c9CHEC \u00c0 \u00d6L", "\u00e9chec \u00e0 \u00f6l"},
        {"\u0130STANBUL", "i\u0307stanbul"},  // İ lowers to i and a combining dot above
        {"\u039f\u0394\u039f\u03a3 \u03a3",
         "\u03bf\u03b4\u03bf\u03c2 \u03c3"},  // final sigma only after a letter
        {"\u03a3\u0391\u03a3.", "\u03c3\u03b1\u03c2."},
        {"\u0410\u0411\u0412 \U00010400", "\u0430\u0431\u0432 \U00010428"},
        {"KEEP \xff\xc3 BAD", "keep \xff\xc3 bad"},  // ill-formed bytes kept
    };
    for (const char* lang : {"C", "tr_TR.UTF-8", "tr_TR.ISO-8859-9"}) {
        const tarvelo::testing::ProcessLocale locale(lang);
        ASSERT_TRUE(locale.active());
        for (const auto& c : cases) EXPECT_EQ(tarvelo::text::lower(c.in), c.out) << lang << ": " << c.in;
        EXPECT_TRUE(tarvelo::text::iequals("Content-TYPE", "content-type")) << lang;
        EXPECT_TRUE(tarvelo::text::iequals("GNOME", "gnome")) << lang;
        EXPECT_FALSE(tarvelo::text::iequals("\u0130", "i")) << lang;
    }
}

TEST(Text, ClipCountsCharactersAndCutsBetweenThem) {
    const auto times = [](std::string_view piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"abcd", "abc\u2026"},
        {times("\u00e9", 3), times("\u00e9", 3)},
        {times("\u00e9", 4), times("\u00e9", 3) + "\u2026"},
        {"a\U0001F600bc", "a\U0001F600b\u2026"},
        {"\xff\xfe\xfd\xfc", "\xff\xfe\xfd\u2026"},  // an ill-formed byte counts as one
    };
    for (const auto& c : cases) EXPECT_EQ(tarvelo::text::clip(c.in, 3), c.out) << c.in;
}

// At most so many lines: the first ones whole, "…" in place of the line feed after them; a line feed
// that ends the text starts no line.
TEST(Text, ClipLinesKeepsTheFirstLines) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"one", "one"},
        {"one\ntwo\nthree", "one\ntwo\nthree"},
        {"one\ntwo\nthree\n", "one\ntwo\nthree\n"},
        {"one\ntwo\nthree\nfour", "one\ntwo\nthree\u2026"},
        {"one\ntwo\nthree\n\n", "one\ntwo\nthree\u2026"},
        {"\n\n\n\n", "\n\n\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(tarvelo::text::clip_lines(c.in, 3), c.out) << c.in;
}

// What reaches a screen or the log of a text from outside: controls, embeddings, overrides, isolates and
// ill-formed bytes each become one U+FFFD, whatever the locale (a stray 0x9B is a terminal's CSI under a
// single-byte one), while ordinary text stays: a tab as a space, the direction marks that Hebrew and
// Arabic sentences hold as they are. With Lines::Keep every line break (LF, CR LF, a lone CR, U+2028,
// U+2029) is one line feed. has_control, the host names' rule, still refuses the marks and separators.
TEST(Text, PrintableReplacesOnlyWhatWouldShowAnotherText) {
    using tarvelo::text::Lines;
    const struct {
        std::string in;
        std::string out;
        std::string kept;  // with Lines::Keep
        bool control;      // has_control; other ill-formed bytes are left to whoever reads them
    } cases[] = {
        {"plain \u00e9 \U0001F600 \u200b", "plain \u00e9 \U0001F600 \u200b", "plain \u00e9 \U0001F600 \u200b",
         false},
        {"a\x1b]0;title\ab", "a\uFFFD]0;title\uFFFDb", "a\uFFFD]0;title\uFFFDb", true},
        {"a\tb\x7f\u0085\u009f", "a b\uFFFD\uFFFD\uFFFD", "a b\uFFFD\uFFFD\uFFFD", true},
        {"\tindented\t", " indented ", " indented ", true},
        {std::string("nul\0x", 5), "nul\uFFFDx", "nul\uFFFDx", true},
        {"\u202eevil\u202c \u202a\u202b\u202d \u2066\u2067\u2068\u2069",
         "\uFFFDevil\uFFFD \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD",
         "\uFFFDevil\uFFFD \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD", true},
        // Hebrew and Arabic as written: the implicit marks are part of the sentence.
        {"\u05e9\u05dc\u05d5\u05dd \u200fv2.1\u200f \u200e\u0645\u0631\u062d\u0628\u0627\u061c 3",
         "\u05e9\u05dc\u05d5\u05dd \u200fv2.1\u200f \u200e\u0645\u0631\u062d\u0628\u0627\u061c 3",
         "\u05e9\u05dc\u05d5\u05dd \u200fv2.1\u200f \u200e\u0645\u0631\u062d\u0628\u0627\u061c 3", true},
        {"one\ntwo\r\nthree\rfour\u2028five\u2029six\r\rseven\n\r", "one two three four five six  seven  ",
         "one\ntwo\nthree\nfour\nfive\nsix\n\nseven\n\n", true},
        {"\x9b"
         "31m \xff\xc3",
         "\uFFFD31m \uFFFD\uFFFD", "\uFFFD31m \uFFFD\uFFFD", true},
        {"caf\xe9", "caf\uFFFD", "caf\uFFFD", false},  // Latin-1, no control
        // A message's lines read on as one: each break, CR LF too, is one space; what stays unsafe around
        // them is still replaced.
        {"Fix\rbuild", "Fix build", "Fix\nbuild", true},
        {"Line one\r\nline two", "Line one line two", "Line one\nline two", true},
        {"\r\n\u2028\u2029\n", "    ", "\n\n\n\n", true},
        {"a\r\n\x0b\u0085b", "a \uFFFD\uFFFDb", "a\n\uFFFD\uFFFDb", true},
    };
    for (const char* lang : {"C", "tr_TR.ISO-8859-9"}) {
        const tarvelo::testing::ProcessLocale locale(lang);
        ASSERT_TRUE(locale.active());
        for (const auto& c : cases) {
            const std::string shown = ::testing::PrintToString(c.in);
            EXPECT_EQ(tarvelo::text::printable(c.in), c.out) << lang << ": " << shown;
            EXPECT_EQ(tarvelo::text::printable(c.in, Lines::Keep), c.kept) << lang << ": " << shown;
            EXPECT_EQ(tarvelo::text::has_control(c.in), c.control) << lang << ": " << shown;
        }
    }
}

// A stack of combining marks on one letter keeps its first 30, whatever the locale; the marks ordinary
// text of any script holds stay, and a letter between two runs starts a new one. What stands between
// the marks without a width of its own (a zero-width joiner, non-joiner, word joiner or space) is part of
// the stack, and marks newer than the C library's Unicode (Kawi, 15.0) are marks too.
TEST(Text, LimitMarksCutsARunOfCombiningMarksAt30) {
    const auto times = [](std::string_view piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"Vi\u1ec7t e\u0302\u0301", "Vi\u1ec7t e\u0302\u0301"},  // Vietnamese, precomposed and not
        {"\u0928\u092e\u0938\u094d\u0924\u0947", "\u0928\u092e\u0938\u094d\u0924\u0947"},  // Devanagari signs
        {"\u0645\u064e\u0631\u0652\u062d\u064e\u0628\u064b\u0627",
         "\u0645\u064e\u0631\u0652\u062d\u064e\u0628\u064b\u0627"},
        {"e" + times("\u0301", 30), "e" + times("\u0301", 30)},
        {"e" + times("\u0301", 31) + "x", "e" + times("\u0301", 30) + "x"},
        {"e" + times("\u0301\u064b\u20d7", 100'000) + "a" + times("\u0300", 40),
         "e" + times("\u0301\u064b\u20d7", 10) + "a" + times("\u0300", 30)},
        {"\xff" + times("\u0301", 31), "\xff" + times("\u0301", 30)},  // a stray byte is kept as it is
        {"e" + times(times("\u0301", 30) + "\u200d", 10) + "x", "e" + times("\u0301", 30) + "x"},
        {"e" + times(times("\u0301", 30) + "\u200c", 10), "e" + times("\u0301", 30)},
        {"e" + times(times("\u0301", 30) + "\u2060", 10), "e" + times("\u0301", 30)},
        {"e" + times(times("\u0301", 30) + "\u200b", 10), "e" + times("\u0301", 30)},
        {"e" + times("\u200b\u0301", 5'000), "e" + times("\u200b\u0301", 15)},
        {"e" + times("\U00011F00", 299), "e" + times("\U00011F00", 30)},
        {"\U00011F04" + times("\U00011F01\U00011F36", 50), "\U00011F04" + times("\U00011F01\U00011F36", 15)},
        // What ordinary text holds between marks keeps them: an emoji's joiners, a conjunct's joiner.
        {"\U0001F469\u200d\U0001F469\u200d\U0001F467\ufe0f",
         "\U0001F469\u200d\U0001F469\u200d\U0001F467\ufe0f"},
        {"\u0915\u094d\u200d\u0937", "\u0915\u094d\u200d\u0937"},
    };
    for (const char* lang : {"C", "tr_TR.ISO-8859-9"}) {
        const tarvelo::testing::ProcessLocale locale(lang);
        ASSERT_TRUE(locale.active());
        for (const auto& c : cases) EXPECT_EQ(tarvelo::text::limit_marks(c.in), c.out) << lang;
    }
}
