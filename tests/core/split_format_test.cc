// Splitting into pieces, filling placeholders and joining words.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::S;
using qo_test::Str;
using qo_test::StrItems;
using qo_test::W;
using Pieces = std::vector<std::string>;

namespace {

using Split = qo_test::InArena;
using Format = qo_test::InArena;
using Join = qo_test::InArena;

const char *N = nullptr;

// Matches are taken from the left without overlap: "aaa" by "aa" gives "" and then "a", and
// "a::b:::c" leaves ":c". A separator at an edge yields an empty piece there, so n matches give n
// + 1 pieces. An empty or null separator matches nothing, and the whole string is the single
// piece.
TEST_F(Split, OnSeparator) {
    struct Row {
        const char *s, *sep;
        Pieces want;
    } rows[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"a,b,", ",", {"a", "b", ""}},
        {",", ",", {"", ""}},
        {"", ",", {""}},
        {"abc", "", {"abc"}},
        {"abc", N, {"abc"}},
        {"a::b:::c", "::", {"a", "b", ":c"}},
        {"aaa", "aa", {"", "a"}},
        {"no sep here", ";", {"no sep here"}},
    };
    for (const Row &r : rows) EXPECT_EQ(StrItems(str_split(W(r.s), W(r.sep))), r.want) << r.s << "|" << r.sep;
    // A null string gives a list without items, while "" gives one empty piece.
    EXPECT_EQ(qo_list_len(str_split(0, W(","))), 0);
}

// The limit counts pieces, not cuts: n = 2 cuts once, and the last piece keeps the rest with its
// separators, so "=x=" gives "" and "x=". A limit of zero or less gives no pieces, and a limit
// above the number of pieces changes nothing.
TEST_F(Split, AtMostNPieces) {
    struct Row {
        const char *s, *sep;
        qo_value n;
        Pieces want;
    } rows[] = {
        {"a=b=c", "=", 2, {"a", "b=c"}},
        {"a=b=c", "=", 1, {"a=b=c"}},
        {"a=b=c", "=", 3, {"a", "b", "c"}},
        {"a=b=c", "=", 99, {"a", "b", "c"}},
        {"a=b=c", "=", 0, {}},
        {"a=b=c", "=", -4, {}},
        {"a=b=c", "", 3, {"a=b=c"}},
        {"a=b=c", N, 3, {"a=b=c"}},
        {"=x=", "=", 2, {"", "x="}},
        {"", "=", 5, {""}},
    };
    for (const Row &r : rows)
        EXPECT_EQ(StrItems(str_split_n(W(r.s), W(r.sep), r.n)), r.want) << r.s << " n=" << r.n;
    EXPECT_EQ(qo_list_len(str_split_n(0, W("="), 3)), 0);
}

// A line ends at "\n", and one "\r" just before that end goes with it, so "a\r\r\nb" keeps its
// first "\r". A final terminator opens no further line, but "x\n\r" has a byte after it, which
// makes a second line that is empty once its "\r" is dropped. A "\r" inside a line stays. The text
// "" still gives one empty line, where str_count_lines answers 0.
TEST_F(Split, Lines) {
    struct Row {
        const char *s;
        Pieces want;
    } rows[] = {
        {"", {""}},
        {"\n", {""}},
        {"\r\n", {""}},
        {"x\ny", {"x", "y"}},
        {"x\n", {"x"}},
        {"x\r", {"x"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\n\n", {"a", ""}},
        {"a\r\r\nb", {"a\r", "b"}},
        {"\ra\rb", {"\ra\rb"}},
        {"x\n\r", {"x", ""}},
    };
    for (const Row &r : rows) EXPECT_EQ(StrItems(str_split_lines(W(r.s))), r.want) << testing::PrintToString(r.s);
    EXPECT_EQ(qo_list_len(str_split_lines(0)), 0);
}

TEST_F(Split, CharsArePlainBytes) {
    // The items belong to the caller even inside a request: freeing them here
    // and ending the request must not free anything twice.
    qo_value l = str_split_chars(W("a\xc3\xa9"));
    // The two bytes of one UTF-8 character come out as separate items, since the split knows bytes
    // and not characters.
    EXPECT_EQ(StrItems(l), (Pieces{"a", "\xc3", "\xa9"}));
    // Frees the strings that the list points to, not the list. The text comparison above had to
    // come first, because the items are dead afterwards.
    for (qo_value w : qo_test::Items(l)) std::free((void *)S(w));
    qo_value m = native_string_chars(W("xy"));
    EXPECT_EQ(StrItems(m), (Pieces{"x", "y"}));
    for (qo_value w : qo_test::Items(m)) std::free((void *)S(w));
    EXPECT_EQ(qo_list_len(str_split_chars(W(""))), 0);
    EXPECT_EQ(qo_list_len(str_split_chars(0)), 0);
}

// The plain result as text, freed afterwards.
std::string Take(qo_value w) {
    EXPECT_NE(w, 0);
    // The text is copied out before the free, so the returned string does not depend on the
    // runtime's memory.
    std::string s = Str(w);
    std::free((void *)S(w));
    return s;
}

// A placeholder runs from a "{" to the first "}" after it, and the text between is the exact key.
// A miss copies the placeholder unchanged, braces included. Key length has a limit: 255 bytes are
// still looked up, while 256 and more are copied through even though the map holds such keys.
TEST_F(Format, Placeholders) {
    std::string key255(255, 'k'), key256(256, 'k'), key300(300, 'k');
    // These strings own the bytes that the rows point at through c_str(), so they have to outlive
    // the loop below.
    std::string t255 = "<{" + key255 + "}>", t256 = "<{" + key256 + "}>", t300 = "<{" + key300 + "}>";
    qo_value map = qo_map_new(0);
    // The map returned by the call is the one to use from here on, so each result is stored back.
    map = qo_map_set(map, W("name"), W("Bo"));
    map = qo_map_set(map, W("n"), 42);
    map = qo_map_set(map, W("neg"), -5);
    // The integer 0 is the same word as null, so this entry cannot be told from a missing key and
    // "{zero}" stays in the text.
    map = qo_map_set(map, W("zero"), 0);
    map = qo_map_set(map, W("a"), W("{b}"));
    map = qo_map_set(map, W("b"), W("B"));
    map = qo_map_set(map, W(""), W("EMPTY"));
    // A key may contain "{": in "{x{y}" the first brace opens, and the second is part of the key.
    map = qo_map_set(map, W("x{y"), W("XY"));
    map = qo_map_set(map, W(key255.c_str()), W("255"));
    map = qo_map_set(map, W(key256.c_str()), W("256"));
    map = qo_map_set(map, W(key300.c_str()), W("300"));
    struct Row {
        const char *tmpl;
        const char *want;
    } rows[] = {
        {"Hi {name}!", "Hi Bo!"},
        {"{n}/{neg}", "42/-5"},
        {"{zero}", "{zero}"},
        {"{missing} {name}", "{missing} Bo"},
        {"{nam} {name2} {names}", "{nam} {name2} {names}"},  // keys match by exact length
        {"{a}", "{b}"},                                      // inserted text is not scanned again
        {"{}", "EMPTY"},
        {"{x{y}", "XY"},
        {"{", "{"},
        {"a{b", "a{b"},
        {"{name} {", "Bo {"},
        {"{ {name}", "{ {name}"},  // the first "{" takes the first "}"
        {"}{name}{", "}Bo{"},
        {"", ""},
        {t255.c_str(), "<255>"},
        {t256.c_str(), t256.c_str()},
        {t300.c_str(), t300.c_str()},
    };
    for (const Row &r : rows) EXPECT_EQ(Take(str_format(W(r.tmpl), map)), r.want) << r.tmpl;
    qo_release(map);
}

TEST_F(Format, NoMapAndNullTemplate) {
    // Without a map, the template comes back as a copy with its placeholders intact.
    EXPECT_EQ(Take(str_format(W("Hi {name}!"), 0)), "Hi {name}!");
    qo_value empty = qo_map_new(0);
    EXPECT_EQ(Take(str_format(W("Hi {name}!"), empty)), "Hi {name}!");
    // not a map at all: read as no map, never dereferenced
    EXPECT_EQ(Take(str_format(W("{x}"), W("not a map"))), "{x}");
    EXPECT_EQ(Take(str_format(0, empty)), "");  // plain even for null
    qo_release(empty);
}

// Five values of 100000 bytes and five bars make 500005 bytes from a 20-byte template, so the
// output has to grow far beyond the template's length.
TEST_F(Format, LongResultGrows) {
    std::string big(100000, 'v');
    qo_value map = qo_map_new(1, W("v"), W(big.c_str()));
    std::string want;
    for (int i = 0; i < 5; i++) want += big + "|";
    EXPECT_EQ(Take(str_format(W("{v}|{v}|{v}|{v}|{v}|"), map)), want);
    qo_release(map);
}

// List items carry no type, so join has to tell from the word itself whether it is text or an
// integer. The rows are integers that could pass for addresses. The word 0 prints as nothing, yet
// its separator stays: {0, 5} gives ",5".
TEST_F(Join, StringsAndIntegers) {
    long page = sysconf(_SC_PAGESIZE);
    // A page that may not be read. Its address looks like an ordinary pointer, so join must print
    // it as a number without faulting on it.
    void *guard = mmap(nullptr, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    // The bits of a double are just another large integer to join.
    double d = 2.5;
    qo_value bits;
    std::memcpy(&bits, &d, 8);
    // Times in milliseconds and nanoseconds both lie above 2^32, so the small-integer rule does
    // not cover them.
    qo_value stamp_ms = 1700000000123, stamp_ns = 1700000000123456789;
    qo_value guard_word = (qo_value)(uintptr_t)guard;
    struct Row {
        std::vector<qo_value> items;
        const char *sep;
        std::string want;
    } rows[] = {
        {{W("a"), 7, W("b")}, ", ", "a, 7, b"},
        {{0, 5}, ",", ",5"},
        {{5, 0}, ",", "5,"},
        {{W("x")}, ",", "x"},
        {{W("a"), W("b")}, N, "ab"},
        {{W(""), W("")}, "-", "-"},
        {{-1, INT64_MIN, 0xFFFFFFFF}, " ", "-1 -9223372036854775808 4294967295"},
        {{stamp_ms, stamp_ns}, " ", "1700000000123 1700000000123456789"},
        {{bits}, "", std::to_string(bits)},
        {{guard_word}, "", std::to_string(guard_word)},
        {{W("\x01" "ctl")}, "", std::to_string(qo_value(uintptr_t("\x01" "ctl")))},
    };
    // The same list goes through both names, which must agree. The last row starts with a control
    // byte, so it prints as an integer though it is readable. That row writes its literal twice
    // and needs both to share one address.
    for (const Row &r : rows) {
        qo_value l = qo_list_empty();
        for (qo_value w : r.items) l = qo_list_append(l, w);
        EXPECT_EQ(Take(list_join(l, W(r.sep))), r.want);
        EXPECT_EQ(Take(str_join(l, W(r.sep))), r.want);
        qo_release(l);
    }
    // Unmapped after the loop, as the guard row needs the page to stay reserved and unreadable
    // until then.
    munmap(guard, (size_t)page);
}

TEST_F(Join, SmallIntegersAreNeverRead) {
    // Words below 2^32 are integers even where such an address is mapped.
    void *low = mmap((void *)0x10000000, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (low == MAP_FAILED) GTEST_SKIP() << "cannot map a low page";
    if ((uintptr_t)low >= (1ull << 32)) {
        munmap(low, 4096);
        GTEST_SKIP() << "the low page was placed high";
    }
    // The page holds proper text, so nothing but the size of the word can make join print a
    // number, such as 268435456 for 0x10000000.
    std::strcpy((char *)low, "text");
    qo_value l = qo_list_new(1, (qo_value)(uintptr_t)low);
    EXPECT_EQ(Take(list_join(l, W(","))), std::to_string((uintptr_t)low));
    qo_release(l);
    munmap(low, 4096);
}

// An empty list, a null list and a word that is no list give the same result: an empty string that
// the caller frees.
TEST_F(Join, EmptyResultsArePlain) {
    qo_value empty = qo_list_empty();
    EXPECT_EQ(Take(list_join(empty, W(","))), "");
    EXPECT_EQ(Take(str_join(0, W(","))), "");
    EXPECT_EQ(Take(list_join(W("not a list"), W(","))), "");
    qo_release(empty);
}

// A container starts with bytes that can look like text once its count reaches printable values;
// 40, for instance, is "(". Join must recognise the container and print its word instead of
// reading those bytes as a string.
TEST_F(Join, ContainersPrintAsIntegers) {
    qo_value m = qo_map_new(0);
    for (int i = 0; i < 40; i++) qo_retain(m);  // refcount bytes now pass the text test
    qo_value l = qo_list_new(1, m);
    EXPECT_EQ(Take(list_join(l, W(""))), std::to_string(m));
    qo_release(l);
}

}  // namespace
