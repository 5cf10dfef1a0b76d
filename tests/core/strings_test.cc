// String operations: tables of null, "" and ordinary rows per family.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::Str;
using qo_test::W;

namespace {

using StrBuild = qo_test::InArena;
using StrSearch = qo_test::InArena;

const char *N = nullptr;  // a null string argument

// A text row: the call's result, expected text.
struct TextRow {
    const char *what;
    // The call is kept as a function and runs when its row is reached, so a failure is reported
    // under that row's name.
    std::function<qo_value()> call;
    const char *want;
};

// Runs the rows in order. A null word ends this helper at once, since there would be no text to
// compare, but the calling test goes on after it.
void check_text_rows(const std::vector<TextRow> &rows) {
    for (const auto &r : rows) {
        qo_value got = r.call();
        ASSERT_NE(got, 0) << r.what;
        EXPECT_EQ(Str(got), std::string(r.want)) << r.what;
    }
}

// Slice bounds are clamped, not counted from the end: -3..2 of "hello" is 0..2, giving "he", and a
// start past the end gives "". Replace scans from the left and does not look again at what it
// inserted: "aaa" with "aa" to "b" gives "b" and then the spare "a". A null replacement leaves the
// text alone, while an empty one deletes the matches.
TEST_F(StrBuild, ConcatSliceReplace) {
    check_text_rows({
        {"concat", [] { return qo_str_concat(W("ab"), W("cd")); }, "abcd"},
        {"concat null a", [] { return str_concat(W(N), W("cd")); }, "cd"},
        {"concat both null", [] { return qo_str_concat(0, 0); }, ""},
        {"slice -3..2", [] { return str_slice(W("hello"), -3, 2); }, "he"},
        {"slice 2..99", [] { return str_slice(W("hello"), 2, 99); }, "llo"},
        {"slice 4..1", [] { return str_slice(W("hello"), 4, 1); }, ""},
        {"slice null", [] { return str_slice(0, 0, 3); }, ""},
        {"slice whole", [] { return str_slice(W("abc"), INT64_MIN, INT64_MAX); }, "abc"},
        {"replace aaa/aa/b", [] { return str_replace(W("aaa"), W("aa"), W("b")); }, "ba"},
        {"replace empty pattern", [] { return str_replace(W("aaa"), W(""), W("b")); }, "aaa"},
        {"replace null s", [] { return str_replace(0, W("a"), W("b")); }, ""},
        {"replace null pattern", [] { return str_replace(W("abc"), 0, W("b")); }, "abc"},
        {"replace null replacement", [] { return str_replace(W("abc"), W("b"), 0); }, "abc"},
        {"replace grows, no rescan", [] { return str_replace(W("a.b.c"), W("."), W("..")); }, "a..b..c"},
        {"replace to nothing", [] { return str_replace(W("xaxbx"), W("x"), W("")); }, "ab"},
        {"replace none", [] { return str_replace(W("abc"), W("z"), W("y")); }, "abc"},
    });
}

// Case and blanks are ASCII matters here, so bytes such as 0xE9 and 0xA0 pass through untouched
// whatever the encoding. Prefix and suffix are removed once, not repeatedly: "aaab" without "a" is
// "aab". For strip_chars the second argument is a set of bytes whose order does not matter, and it
// works on both ends but not inside: "-=a=b=-" keeps its middle "=".
TEST_F(StrBuild, CaseTrimStrip) {
    check_text_rows({
        {"upper", [] { return str_to_upper(W("aZ9\xe9")); }, "AZ9\xe9"},
        {"upper alias", [] { return str_upper(W("abc")); }, "ABC"},
        {"lower", [] { return str_to_lower(W("AbC\xc9")); }, "abc\xc9"},
        {"lower alias null", [] { return str_lower(0); }, ""},
        {"trim", [] { return str_trim(W(" \t x y \r\n")); }, "x y"},
        {"trim spaces only", [] { return str_trim(W("   ")); }, ""},
        {"trim vt ff", [] { return str_trim(W("\v\fz\v\f")); }, "z"},
        {"trim keeps 0xA0", [] { return str_trim(W("\xa0z\xa0")); }, "\xa0z\xa0"},
        {"trim null", [] { return str_trim(0); }, ""},
        {"lstrip", [] { return str_lstrip(W("  a  ")); }, "a  "},
        {"rstrip", [] { return str_rstrip(W("  a  ")); }, "  a"},
        {"strip_prefix whole", [] { return str_strip_prefix(W("prefix"), W("prefix")); }, ""},
        {"strip_prefix once", [] { return str_strip_prefix(W("aaab"), W("a")); }, "aab"},
        {"strip_prefix miss", [] { return str_strip_prefix(W("abc"), W("b")); }, "abc"},
        {"strip_prefix null prefix", [] { return str_strip_prefix(W("abc"), 0); }, "abc"},
        {"strip_prefix null s", [] { return str_strip_prefix(0, W("a")); }, ""},
        {"strip_suffix once", [] { return str_strip_suffix(W("file.txt.txt"), W(".txt")); }, "file.txt"},
        {"strip_suffix longer", [] { return str_strip_suffix(W("a"), W("abc")); }, "a"},
        {"strip_suffix empty", [] { return str_strip_suffix(W("abc"), W("")); }, "abc"},
        {"strip_chars", [] { return str_strip_chars(W("xxhixx"), W("x")); }, "hi"},
        {"strip_chars set", [] { return str_strip_chars(W("-=a=b=-"), W("=-")); }, "a=b"},
        {"strip_chars all", [] { return str_strip_chars(W("xyx"), W("yx")); }, ""},
        {"strip_chars empty set", [] { return str_strip_chars(W(" a "), W("")); }, " a "},
        {"strip_chars null s", [] { return str_strip_chars(0, W("x")); }, ""},
    });
}

// Widths count bytes. The padding repeats from its first byte on either side: "ab" to width 7
// needs five bytes, so "xyz" supplies "xyzxy". It can stop inside a multibyte character, as the
// last row shows. A null or empty pad means a space, and a width not above the length changes
// nothing. Repeating "" gives "" for any count, so the huge count in that row must not lead to a
// huge allocation.
TEST_F(StrBuild, CharAtRepeatPad) {
    check_text_rows({
        {"char_at 0", [] { return str_char_at(W("abc"), 0); }, "a"},
        {"char_at 3", [] { return str_char_at(W("abc"), 3); }, ""},
        {"char_at -1", [] { return str_char_at(W("abc"), -1); }, ""},
        {"char_at null", [] { return str_char_at(0, 0); }, ""},
        {"repeat 3", [] { return str_repeat(W("ab"), 3); }, "ababab"},
        {"repeat 0", [] { return str_repeat(W("ab"), 0); }, ""},
        {"repeat -1", [] { return str_repeat(W("ab"), -1); }, ""},
        {"repeat empty", [] { return str_repeat(W(""), 1000000000000LL); }, ""},
        {"repeat null", [] { return str_repeat(0, 2); }, ""},
        {"pad_left", [] { return str_pad_left(W("7"), 3, W("0")); }, "007"},
        {"pad_right cycles", [] { return str_pad_right(W("ab"), 7, W("xyz")); }, "abxyzxy"},
        {"pad_left cycles from first byte", [] { return str_pad_left(W("ab"), 7, W("xyz")); }, "xyzxyab"},
        {"pad no-op width", [] { return str_pad_left(W("abc"), 3, W("0")); }, "abc"},
        {"pad negative width", [] { return str_pad_right(W("abc"), -5, W("0")); }, "abc"},
        {"pad null pad", [] { return str_pad_left(W("a"), 3, 0); }, "  a"},
        {"pad empty pad", [] { return str_pad_right(W("a"), 3, W("")); }, "a  "},
        {"pad null s", [] { return str_pad_left(0, 2, W("*")); }, "**"},
        {"pad multibyte pad cut", [] { return str_pad_right(W(""), 3, W("\xc3\xa9")); }, "\xc3\xa9\xc3"},
    });
}

// The order of characters is reversed, while the bytes inside a valid UTF-8 sequence keep theirs.
// Bytes that belong to no sequence move as single units. The literals are split after an escape
// because a following "a" or "b" would be read as another hex digit.
TEST_F(StrBuild, ReverseKeepsUtf8Sequences) {
    check_text_rows({
        {"ascii", [] { return str_reverse(W("abc")); }, "cba"},
        {"two-byte then b", [] { return str_reverse(W("\xc3\xa9" "b")); }, "b\xc3\xa9"},
        {"four-byte", [] { return str_reverse(W("a\xf0\x9f\x98\x80z")); }, "z\xf0\x9f\x98\x80" "a"},
        {"stray continuation", [] { return str_reverse(W("a\x80" "b")); }, "b\x80" "a"},
        {"0xFF byte", [] { return str_reverse(W("\xff" "a")); }, "a\xff"},
        {"null", [] { return str_reverse(0); }, ""},
        {"empty", [] { return str_reverse(W("")); }, ""},
    });
}

// A truncated sequence at the very end of a page: nothing past the NUL may
// be read, and nothing past the result written (ASan watches the result).
TEST_F(StrBuild, ReverseOfTruncatedSequenceAtPageEnd) {
    long page = sysconf(_SC_PAGESIZE);
    // Two pages in one mapping guarantee that the second directly follows the first. With the
    // second made unreadable, a read one byte too far faults at once.
    char *two = (char *)mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + page, (size_t)page, PROT_NONE), 0);
    // Tails whose first byte of a sequence promises more bytes than follow: 0xE2 announces three
    // and 0xF0 four. A reverse that trusted the announced length would run past the end.
    const char tails[][4] = {"a\xe2", "\xe2\x82", "b\xf0\x9f"};
    for (const char *t : tails) {
        size_t n = strlen(t);
        // Places the text so that its terminator is the last readable byte. For n = 2 the text
        // starts three bytes before the boundary.
        char *s = two + page - n - 1;
        memcpy(s, t, n + 1);
        qo_value r = str_reverse(W(s));
        // Reversal keeps the length. The comparison uses the length alone, because these bytes are
        // not valid text.
        EXPECT_EQ(strlen(qo_test::S(r)), n) << t;
    }
    // Reads what the loop left behind: the last tail is "b" and two bytes, so three bytes before
    // the boundary lies the cut-off sequence without its "b". Its two bytes stay together in
    // order. Changing the last entry of tails changes this check.
    EXPECT_EQ(Str(str_reverse(W(two + page - 3))), "\xf0\x9f");
    munmap(two, (size_t)page * 2);
}

// Operations that have nothing to change must still hand out a new string. Returning the argument
// itself would tie the result to the caller's buffer, and code that treats results alike could not
// rely on who owns them.
TEST_F(StrBuild, UnchangedResultsAreFreshCopies) {
    const char *s = "same";
    qo_value fns[] = {
        str_replace(W(s), W(""), W("x")),  str_replace(W(s), W("z"), W("x")),
        str_trim(W(s)),                     str_strip_prefix(W(s), W("x")),
        str_strip_suffix(W(s), W("x")),     str_strip_chars(W(s), W("x")),
        str_pad_left(W(s), 2, W("x")),      str_slice(W(s), 0, 4),
        str_to_upper(W("SAME")),            str_repeat(W(s), 1),
    };
    for (qo_value r : fns) {
        // Compared as words, so it is the address that must differ and not the text. The
        // upper-case row started from another literal, which is why that address is checked as
        // well.
        EXPECT_NE(r, W(s));
        EXPECT_NE(r, W("SAME"));
    }
}

// One call adds one entry to the thread's arena, even when the result is empty or unchanged. An
// intermediate string that was recorded as well, or a result that was not, would move the
// difference away from 4.
TEST_F(StrBuild, ResultsAreRecorded) {
    // Counted from here because the arena may already hold entries.
    int64_t before = _tl_arena.count;
    str_trim(0);
    str_concat(W("a"), W("b"));
    str_pad_left(W("a"), 1, 0);
    str_char_at(W("a"), 0);
    EXPECT_EQ(_tl_arena.count - before, 4);
}

// An integer row: the call's result, expected value.
struct IntRow {
    const char *what;
    std::function<qo_value()> call;
    qo_value want;
};

// Goes on after a mismatch, since plain numbers can be compared whatever they are. One run
// therefore reports each wrong row.
void check_int_rows(const std::vector<IntRow> &rows) {
    for (const auto &r : rows) EXPECT_EQ(r.call(), r.want) << r.what;
}

// Equality keeps null apart from "": two nulls are equal, but null and "" are not. The affix tests
// answer 0 for null, even with an empty prefix, while an empty affix fits any real string. An
// affix longer than the text must be refused before comparing. Lengths are in bytes, so "a" with a
// three-byte character counts 4.
TEST_F(StrSearch, EqualityAndAffixes) {
    check_int_rows({
        {"eq null null", [] { return str_eq(0, 0); }, 1},
        {"eq null empty", [] { return str_eq(0, W("")); }, 0},
        {"eq empty null", [] { return str_eq(W(""), 0); }, 0},
        {"eq empty empty", [] { return str_eq(W(""), W("")); }, 1},
        {"eq differ", [] { return str_eq(W("a"), W("b")); }, 0},
        {"starts", [] { return str_starts_with(W("abc"), W("ab")); }, 1},
        {"starts empty", [] { return str_starts_with(W("abc"), W("")); }, 1},
        {"starts longer", [] { return str_starts_with(W("a"), W("ab")); }, 0},
        {"starts null", [] { return str_starts_with(0, W("")); }, 0},
        {"ends", [] { return str_ends_with(W("abc"), W("bc")); }, 1},
        {"ends empty", [] { return str_ends_with(W("abc"), W("")); }, 1},
        {"ends longer", [] { return str_ends_with(W("c"), W("bc")); }, 0},
        {"ends null suffix", [] { return str_ends_with(W("abc"), 0); }, 0},
        {"len", [] { return str_len(W("abcd")); }, 4},
        {"len null", [] { return str_len(0); }, 0},
        {"count_bytes utf8", [] { return str_count_bytes(W("a\xe2\x82\xac")); }, 4},
    });
}

// The last match is the last one met in a left-to-right walk that jumps over each match. In "aaa"
// the walk finds "aa" at 0 and has one byte left, so the answer is 0 and not 1. An empty pattern
// is found at 0 by index_of but gives -1 from last_index_of and 0 from count. find_chars returns
// the first position holding any byte of the set: "hello" with "ol" gives 2. Byte codes are
// unsigned, so 0xE9 is 233.
TEST_F(StrSearch, SearchesAreLeftToRightWithoutOverlap) {
    check_int_rows({
        {"contains", [] { return str_contains(W("hello"), W("ll")); }, 1},
        {"contains empty", [] { return str_contains(W("hello"), W("")); }, 1},
        {"contains null", [] { return str_contains(0, W("")); }, 0},
        {"index_of", [] { return str_index_of(W("abcabc"), W("c")); }, 2},
        {"index_of empty", [] { return str_index_of(W("abc"), W("")); }, 0},
        {"index_of none", [] { return str_index_of(W("abc"), W("d")); }, -1},
        {"index_of null", [] { return str_index_of(W("abc"), 0); }, -1},
        {"last_index_of", [] { return str_last_index_of(W("abcabc"), W("bc")); }, 4},
        {"last_index_of no overlap", [] { return str_last_index_of(W("aaa"), W("aa")); }, 0},
        {"last_index_of empty", [] { return str_last_index_of(W("abc"), W("")); }, -1},
        {"last_index_of none", [] { return str_last_index_of(W("abc"), W("x")); }, -1},
        {"count", [] { return str_count(W("aaaa"), W("aa")); }, 2},
        {"count empty", [] { return str_count(W("abc"), W("")); }, 0},
        {"count null", [] { return str_count(0, W("a")); }, 0},
        {"find_chars", [] { return str_find_chars(W("hello"), W("ol")); }, 2},
        {"find_chars none", [] { return str_find_chars(W("hello"), W("xyz")); }, -1},
        {"find_chars empty set", [] { return str_find_chars(W("hello"), W("")); }, -1},
        {"char_code", [] { return str_char_code(W("abc"), 1); }, 'b'},
        {"char_code 3", [] { return str_char_code(W("abc"), 3); }, 0},
        {"char_code high byte", [] { return str_char_code(W("\xe9"), 0); }, 233},
        {"char_code null", [] { return str_char_code(0, 0); }, 0},
    });
    // Follows the same walk as str_count, so the two positions agree with the count of 2 above.
    EXPECT_EQ(qo_test::Items(str_index_of_all(W("aaaa"), W("aa"))), (std::vector<qo_value>{0, 2}));
    // An empty pattern gives no positions, although it would fit at each of them.
    EXPECT_EQ(qo_list_len(str_index_of_all(W("abc"), W(""))), 0);
    EXPECT_EQ(qo_list_len(str_index_of_all(0, W("a"))), 0);
    EXPECT_NE(str_index_of_all(0, W("a")), 0);  // a list, never null
}

// A line is counted when it has a terminator or any text, so "a" and "a\n" are both one line and
// "" is none. A lone "\r" ends nothing. Words are runs between blanks, so repeated and outer
// blanks add none. Characters are counted per UTF-8 sequence, but letters and digits in ASCII
// alone, which leaves out 0xE9.
TEST_F(StrSearch, Counts) {
    check_int_rows({
        {"chars ascii+3byte", [] { return str_count_chars(W("a\xe2\x82\xac")); }, 2},
        {"chars null", [] { return str_count_chars(0); }, 0},
        {"lines empty", [] { return str_count_lines(W("")); }, 0},
        {"lines null", [] { return str_count_lines(0); }, 0},
        {"lines abc", [] { return str_count_lines(W("abc")); }, 1},
        {"lines a\\n", [] { return str_count_lines(W("a\n")); }, 1},
        {"lines a\\r\\n", [] { return str_count_lines(W("a\r\n")); }, 1},
        {"lines a\\nb", [] { return str_count_lines(W("a\nb")); }, 2},
        {"lines \\n\\n", [] { return str_count_lines(W("\n\n")); }, 2},
        {"lines cr only", [] { return str_count_lines(W("a\rb")); }, 1},
        {"words", [] { return str_count_words(W("  a  b ")); }, 2},
        {"words tabs", [] { return str_count_words(W("a\tb\nc")); }, 3},
        {"words none", [] { return str_count_words(W(" \t ")); }, 0},
        {"words null", [] { return str_count_words(0); }, 0},
        {"letters", [] { return str_count_letters(W("a1B2\xe9")); }, 2},
        {"digits", [] { return str_count_digits(W("a1B2\xe9")); }, 2},
    });
}

// A predicate holds when the text is not empty and no byte falls outside the class. So "AB C" is
// not upper case because of its blank, and "12a" is neither letters nor digits but is
// alphanumeric. Bytes above 0x7E belong to none of the classes.
TEST_F(StrSearch, ClassPredicates) {
    struct Row {
        const char *s;
        int letter, digit, alnum, space, punct, upper, lower;
    };
    const Row rows[] = {
        {"", 0, 0, 0, 0, 0, 0, 0},
        {"abc", 1, 0, 1, 0, 0, 0, 1},
        {"ABC", 1, 0, 1, 0, 0, 1, 0},
        {"AB C", 0, 0, 0, 0, 0, 0, 0},
        {"123", 0, 1, 1, 0, 0, 0, 0},
        {"12a", 0, 0, 1, 0, 0, 0, 0},
        {"\v", 0, 0, 0, 1, 0, 0, 0},
        {" \t\r\n\f", 0, 0, 0, 1, 0, 0, 0},
        {"!?~", 0, 0, 0, 0, 1, 0, 0},
        {"\xe9", 0, 0, 0, 0, 0, 0, 0},
        {"\xa0", 0, 0, 0, 0, 0, 0, 0},
        {"\x7f", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(is_letter(W(r.s)), r.letter) << r.s;
        EXPECT_EQ(is_digit(W(r.s)), r.digit) << r.s;
        EXPECT_EQ(is_alphanumeric(W(r.s)), r.alnum) << r.s;
        EXPECT_EQ(is_whitespace(W(r.s)), r.space) << r.s;
        EXPECT_EQ(is_punctuation(W(r.s)), r.punct) << r.s;
        EXPECT_EQ(is_uppercase(W(r.s)), r.upper) << r.s;
        EXPECT_EQ(is_lowercase(W(r.s)), r.lower) << r.s;
    }
    // The list needs one common function type, so the seven predicates must keep identical
    // signatures. Null answers 0, like the empty string.
    for (auto fn : {is_letter, is_digit, is_alphanumeric, is_whitespace, is_punctuation, is_uppercase, is_lowercase})
        EXPECT_EQ(fn(0), 0);
}

using StrDeath = ::testing::Test;

// The result sizes exceed what a signed 64-bit length can hold: 2 * (2^63 - 1), and 3 times half
// of that maximum. The pad width fits by itself, but not with a terminator added. The process must
// stop with a message and status 1 instead of allocating a wrapped, too small size.
TEST(StrDeath, ProductsThatCannotBeRepresentedEndTheProcess) {
    // Starts the test program afresh for the dying child instead of just forking, so the child
    // does not inherit a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Anchored at both ends, so this message must be all that the child writes to standard error.
    EXPECT_EXIT(str_repeat(W("ab"), INT64_MAX), ::testing::ExitedWithCode(1), "^qo_runtime: out of memory\n$");
    EXPECT_EXIT(str_repeat(W("abc"), INT64_MAX / 2), ::testing::ExitedWithCode(1), "qo_runtime: out of memory");
    EXPECT_EXIT(str_pad_left(W("a"), INT64_MAX, W("x")), ::testing::ExitedWithCode(1), "qo_runtime: out of memory");
}

}  // namespace
