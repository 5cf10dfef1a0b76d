// Lists, maps, copy-on-write and the container handle test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::W;

namespace {

// A handle is the address of its header. These casts check nothing, so use them only on live
// containers of the right kind.
qo_list *L(qo_value w) { return (qo_list *)(uintptr_t)w; }
qo_map *M(qo_value w) { return (qo_map *)(uintptr_t)w; }

qo_value list_of(std::initializer_list<qo_value> items) {
    qo_value l = qo_list_empty();
    // The handle is taken from each append, since append may return another list than the one it
    // was given.
    for (qo_value v : items) l = qo_list_append(l, v);
    return l;
}

TEST(List, EmptyAndNewCapacities) {
    qo_value e = qo_list_empty();
    EXPECT_EQ(L(e)->tag, QO_LIST_TAG);
    EXPECT_EQ(L(e)->refcount, 1u);
    EXPECT_EQ(L(e)->count, 0);
    // Four is the smallest capacity, even for an empty list.
    EXPECT_EQ(L(e)->capacity, 4);

    // The casts matter: in a variadic call an int literal is not converted to qo_value by itself.
    qo_value three = qo_list_new(3, (qo_value)1, (qo_value)2, (qo_value)3);
    EXPECT_EQ(L(three)->capacity, 4);
    EXPECT_EQ(qo_list_len(three), 3);
    EXPECT_EQ(qo_list_get(three, 2), 3);

    qo_value six = qo_list_new(6, (qo_value)1, (qo_value)2, (qo_value)3, (qo_value)4, (qo_value)5, (qo_value)6);
    // Above the minimum the capacity is exactly the count: 3 items get 4 slots, 6 items get 6.
    EXPECT_EQ(L(six)->capacity, 6);
    EXPECT_EQ(qo_list_get(six, 5), 6);

    // Zero and negative counts give an empty list and read no items.
    for (int64_t n : {0, -1, -100}) {
        qo_value z = qo_list_new(n);
        EXPECT_EQ(qo_list_len(z), 0);
        EXPECT_EQ(L(z)->capacity, 4);
    }
    EXPECT_EQ(list_alloc(5)->capacity, 5);
    EXPECT_EQ(list_alloc(2)->capacity, 4);
}

TEST(List, GetOutOfRangeAndNull) {
    qo_value l = list_of({10, 20});
    // An index outside the list yields 0, which looks the same as a stored 0; only the length
    // tells them apart.
    EXPECT_EQ(qo_list_get(l, -1), 0);
    EXPECT_EQ(qo_list_get(l, 2), 0);
    EXPECT_EQ(qo_list_get(l, INT64_MIN), 0);
    EXPECT_EQ(qo_list_get(0, 0), 0);
    EXPECT_EQ(qo_list_len(0), 0);
    EXPECT_EQ(qo_list_get(l, 1), 20);
}

TEST(List, AppendInPlaceGrowsByDoubling) {
    qo_value l = qo_list_new(4, (qo_value)1, (qo_value)2, (qo_value)3, (qo_value)4);
    ASSERT_EQ(L(l)->capacity, 4);
    // With a single reference the full list grows from 4 to 8 slots and keeps its handle, so other
    // code holding that handle stays valid.
    qo_value r = qo_list_append(l, 5);
    EXPECT_EQ(r, l);
    EXPECT_EQ(L(r)->capacity, 8);
    EXPECT_EQ(qo_list_len(r), 5);
    // Appending to null creates a list.
    qo_value n = qo_list_append(0, 9);
    EXPECT_EQ(qo_list_len(n), 1);
    EXPECT_EQ(L(n)->capacity, 4);
    EXPECT_EQ(qo_list_get(n, 0), 9);
}

TEST(List, AppendToSharedCopies) {
    qo_value l = qo_list_new(6, (qo_value)1, (qo_value)2, (qo_value)3, (qo_value)4, (qo_value)5, (qo_value)6);
    // A second reference is what makes the append below copy instead of writing in place.
    qo_retain(l);
    ASSERT_EQ(L(l)->refcount, 2u);
    qo_value c = qo_list_append(l, 7);
    ASSERT_NE(c, l);
    EXPECT_EQ(L(c)->refcount, 1u);
    EXPECT_EQ(qo_list_len(c), 7);
    // The copy gets room for just the old items and the new one: 6 + 1 = 7.
    EXPECT_EQ(L(c)->capacity, 7);
    EXPECT_EQ(qo_list_get(c, 6), 7);
    // the shared original is untouched
    EXPECT_EQ(qo_list_len(l), 6);
    // Append does not give up the caller's reference to the original, so original and copy must
    // each be released.
    EXPECT_EQ(L(l)->refcount, 2u);
    EXPECT_EQ(L(l)->capacity, 6);
    // the next append on the exactly-full copy doubles
    qo_value c2 = qo_list_append(c, 8);
    EXPECT_EQ(c2, c);
    EXPECT_EQ(L(c)->capacity, 14);

    qo_value small = list_of({1});
    qo_retain(small);
    qo_value sc = qo_list_append(small, 2);
    // 1 + 1 = 2 is raised to the minimum of 4.
    EXPECT_EQ(L(sc)->capacity, 4);
}

TEST(List, CloneIsShallowAndUnretained) {
    qo_value inner = list_of({1});
    // The fifth item has doubled the capacity to 8, and the clone below keeps that instead of
    // shrinking to 5.
    qo_value l = list_of({inner, 2, 3, 4, 5});
    qo_value c = qo_list_clone(l);
    EXPECT_NE(c, l);
    EXPECT_EQ(L(c)->refcount, 1u);
    EXPECT_EQ(qo_list_len(c), 5);
    EXPECT_EQ(L(c)->capacity, L(l)->capacity);
    EXPECT_EQ(qo_list_get(c, 0), inner);
    // Both lists now hold the same inner handle under a single count, because cloning does not
    // retain the items.
    EXPECT_EQ(L(inner)->refcount, 1u);
    qo_value e = qo_list_clone(0);
    EXPECT_EQ(qo_list_len(e), 0);
    EXPECT_EQ(L(e)->capacity, 4);
    EXPECT_EQ(L(qo_list_clone(list_of({1, 2})))->capacity, 4);
}

TEST(List, SetWritesSharedInPlace) {
    qo_value l = list_of({1, 2, 3});
    qo_retain(l);
    // Unlike append, list_set writes even when the list is shared, so every holder sees the new
    // value.
    EXPECT_EQ(list_set(l, 1, 99), l);
    EXPECT_EQ(qo_list_get(l, 1), 99);
    // Index 3 equals the length and is ignored like -1; setting never extends a list.
    list_set(l, 3, 7);
    list_set(l, -1, 7);
    EXPECT_EQ(qo_list_len(l), 3);
    EXPECT_EQ(list_set(0, 0, 1), 0);
}

TEST(List, PushFront) {
    qo_value one = list_push_front(0, 5);
    ASSERT_EQ(qo_list_len(one), 1);
    EXPECT_EQ(qo_list_get(one, 0), 5);

    qo_value ab = list_of({1, 2});
    qo_value r = list_push_front(ab, 9);
    EXPECT_EQ(qo_test::Items(r), (std::vector<qo_value>{9, 1, 2}));

    qo_value shared = list_of({1, 2});
    // On a shared list the front insertion copies, as append does, and the original keeps its
    // items.
    qo_retain(shared);
    qo_value c = list_push_front(shared, 0);
    EXPECT_NE(c, shared);
    EXPECT_EQ(qo_test::Items(shared), (std::vector<qo_value>{1, 2}));
    EXPECT_EQ(qo_test::Items(c), (std::vector<qo_value>{0, 1, 2}));
}

TEST(List, Range) {
    // The end is excluded, so equal bounds are empty, and so are reversed ones.
    EXPECT_EQ(qo_list_len(list_range(3, 3)), 0);
    EXPECT_EQ(qo_list_len(list_range(5, 2)), 0);
    EXPECT_EQ(qo_test::Items(list_range(-2, 1)), (std::vector<qo_value>{-2, -1, 0}));
    // The items are INT64_MAX - 2 and INT64_MAX - 1; counting up to the largest value must not
    // overflow.
    EXPECT_EQ(qo_list_len(list_range(INT64_MAX - 2, INT64_MAX)), 2);
}

TEST(List, AliasesBehaveAsTheirFunctions) {
    // The names are mixed on one list on purpose: each must accept a handle made by the others.
    qo_value l = native_list_empty();
    l = list_push(l, 1);
    l = native_list_append(l, 2);
    l = append(l, 3);
    EXPECT_EQ(len(l), 3);
    EXPECT_EQ(native_list_len(l), 3);
    EXPECT_EQ(get(l, 2), 3);
    EXPECT_EQ(native_list_get(l, 0), 1);
    EXPECT_EQ(qo_list_len(native_list_clone(l)), 3);
}

TEST(Map, NewKeepsDuplicatesAndFirstWins) {
    // Creation stores the pairs as given, without merging equal keys. Lookup and set both stop at
    // the first match, so setting 5 changes slot 0 and leaves the 2 in slot 1.
    qo_value m = qo_map_new(2, W("k"), (qo_value)1, W("k"), (qo_value)2);
    EXPECT_EQ(M(m)->count, 2);
    EXPECT_EQ(M(m)->capacity, 4);
    EXPECT_EQ(qo_map_get(m, W("k")), 1);
    EXPECT_EQ(qo_map_set(m, W("k"), 5), m);
    EXPECT_EQ(M(m)->values[0], 5u);
    EXPECT_EQ(M(m)->values[1], 2u);
    EXPECT_EQ(M(m)->count, 2);
    EXPECT_EQ(M(qo_map_new(0))->capacity, 4);
    EXPECT_EQ(M(qo_map_new(-3))->count, 0);
}

TEST(Map, KeysAreComparedBytewiseNotByAddress) {
    // The array has an address different from the literal's but equal bytes, so comparing pointers
    // would miss the key.
    char key[] = "name";
    qo_value m = qo_map_new(1, W("name"), W("Bo"));
    EXPECT_STREQ((const char *)(uintptr_t)qo_map_get(m, W(key)), "Bo");
    EXPECT_EQ(qo_get_field(m, W(key)), qo_map_get(m, W("name")));
    // A mere prefix of a stored key does not match.
    EXPECT_EQ(map_get(m, W("nam")), 0);
    // the stored key pointer stays the first one
    m = qo_map_set(m, W(key), 3);
    EXPECT_STREQ(M(m)->keys[0], "name");
    EXPECT_NE(M(m)->keys[0], key);
}

TEST(Map, SetGrowsAndNullCases) {
    // Setting on null returns 0 and creates no map, unlike appending to a null list.
    EXPECT_EQ(qo_map_set(0, W("a"), 1), 0);
    EXPECT_EQ(qo_map_get(0, W("a")), 0);
    qo_value m = qo_map_new(0);
    const char *keys[] = {"a", "b", "c", "d", "e"};
    // The fifth key finds the four slots full and doubles them to 8.
    for (int i = 0; i < 5; i++) m = map_set(m, W(keys[i]), i + 1);
    EXPECT_EQ(M(m)->count, 5);
    EXPECT_EQ(M(m)->capacity, 8);
    EXPECT_EQ(qo_map_get(m, W("e")), 5);
    // a null key adds a pair every time and is never found
    m = qo_map_set(m, 0, 1);
    m = qo_map_set(m, 0, 2);
    EXPECT_EQ(M(m)->count, 7);
    EXPECT_EQ(qo_map_get(m, 0), 0);
}

TEST(Map, SetOnSharedCopies) {
    qo_value m = qo_map_new(1, W("k"), (qo_value)1);
    qo_retain(m);
    // A shared map is copied even when only an existing value is replaced; the original keeps its
    // 1 and both its references.
    qo_value c = qo_map_set(m, W("k"), 2);
    ASSERT_NE(c, m);
    EXPECT_EQ(M(c)->refcount, 1u);
    EXPECT_EQ(M(c)->capacity, 4);
    EXPECT_EQ(qo_map_get(c, W("k")), 2);
    EXPECT_EQ(qo_map_get(m, W("k")), 1);
    EXPECT_EQ(M(m)->refcount, 2u);

    qo_value big = qo_map_new(0);
    const char *keys[] = {"a", "b", "c", "d", "e", "f"};
    for (const char *k : keys) big = qo_map_set(big, W(k), 1);
    qo_retain(big);
    qo_value bc = qo_map_set(big, W("g"), 7);
    // big has 6 pairs in 8 slots, but the copy is sized by content, 6 + 1 = 7, not by the old
    // capacity.
    EXPECT_EQ(M(bc)->capacity, 7);
    EXPECT_EQ(M(bc)->count, 7);
    EXPECT_EQ(M(big)->count, 6);
}

TEST(RetainRelease, CountsAndFreesAtZero) {
    qo_value l = list_of({1, 2});
    EXPECT_EQ(qo_retain(l), l);
    EXPECT_EQ(L(l)->refcount, 2u);
    qo_release(l);
    EXPECT_EQ(L(l)->refcount, 1u);
    qo_release(l);
    // freed: the handle is dead, and a second release does nothing
    EXPECT_EQ(qo_list_len(l), 0);
    // This holds while the slot is free. After a new container has taken the slot, the same number
    // is a valid handle again and a release would count against that container.
    qo_release(l);

    qo_value m = qo_map_new(1, W("a"), (qo_value)1);
    qo_release(m);
    EXPECT_EQ(qo_map_get(m, W("a")), 0);
    qo_release(m);
}

TEST(RetainRelease, RefcountZeroIsLeftAlone) {
    qo_value l = list_of({1});
    // Forced by hand. Release must neither wrap the unsigned count below zero nor free the list,
    // and a later retain counts up from 0 to 1.
    L(l)->refcount = 0;
    qo_release(l);
    EXPECT_EQ(L(l)->refcount, 0u);
    EXPECT_EQ(qo_list_len(l), 1);
    qo_retain(l);
    EXPECT_EQ(L(l)->refcount, 1u);
}

// Words that are no container must pass through without any read that
// could fault: small integers, doubles, timestamps, strings, and addresses
// of memory that cannot be read.
TEST(RetainRelease, NonContainerWordsAreNeverRead) {
    double one = 1.0, pi = 3.14159;
    int64_t one_bits, pi_bits;
    std::memcpy(&one_bits, &one, 8);
    // memcpy keeps the bit pattern of the double; a cast would only yield the integer 3.
    std::memcpy(&pi_bits, &pi, 8);
    long page = sysconf(_SC_PAGESIZE);
    // Any access to this page faults and would kill the test.
    void *none = mmap(nullptr, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    // With a single allocated byte, reading a whole header here would run past the block.
    char *one_byte = (char *)std::malloc(1);
    one_byte[0] = 0;
    // Several of these are multiples of 8, such as the page address, so alignment alone cannot
    // rule a word out as a handle.
    qo_value words[] = {0, 65535, -65535, 65536, -65536, one_bits, pi_bits,
                        (qo_value)time(nullptr) * 1000, (qo_value)0x7ffffffffff8LL,
                        (qo_value)(uintptr_t)none, W("a string literal"), W(one_byte),
                        INT64_MIN, INT64_MAX & ~7LL};
    for (qo_value w : words) {
        EXPECT_EQ(qo_retain(w), w);
        qo_release(w);
        EXPECT_EQ(qo_list_len(w), 0);
        EXPECT_EQ(qo_map_get(w, W("k")), 0);
    }
    // A count written through the pointer by mistake would have changed this byte.
    EXPECT_EQ(one_byte[0], 0);
    std::free(one_byte);
    munmap(none, (size_t)page);
}

TEST(RetainRelease, InteriorOfAHeaderIsNoHandle) {
    qo_value l = list_of({1});
    // l + 8 is aligned and lies in a live header, yet only the header's first address is a handle.
    // The release must not touch the real count either.
    EXPECT_EQ(qo_list_len(l + 8), 0);
    qo_release(l + 8);
    EXPECT_EQ(L(l)->refcount, 1u);
}

TEST(Containers, FreedSlotsAreReused) {
    qo_value a = list_of({1});
    qo_release(a);
    qo_value b = qo_map_new(0);
    // Lists and maps share their slots: the map takes the place of the list just freed and has the
    // same handle. Only the tag tells the kinds apart, so qo_list_len gives 0 for it.
    EXPECT_EQ(b, a);
    EXPECT_EQ(qo_list_len(b), 0);
    EXPECT_EQ(M(b)->tag, QO_MAP_TAG);
}

TEST(Containers, ManyLiveContainersSpanChunks) {
    std::vector<qo_value> all;
    // All lists stay alive together, so no slot is reused, and the second loop would notice a
    // header or item overwritten by a later creation.
    for (int i = 0; i < 50000; i++) all.push_back(qo_list_new(1, (qo_value)i));
    for (int i = 0; i < 50000; i++) ASSERT_EQ(qo_list_get(all[i], 0), i);
    for (qo_value l : all) qo_release(l);
}

using OomDeath = ::testing::Test;

TEST(OomDeath, HugeSizesEndTheProcess) {
    // In this style the death test's child starts the test program afresh instead of continuing
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The size in bytes overflows and must end in the error, not in a small allocation. The
    // anchored pattern also demands that nothing else is printed to stderr.
    EXPECT_EXIT(list_alloc(INT64_MAX), ::testing::ExitedWithCode(1), "^qo_runtime: out of memory\n$");
    // The length is 2^64 - 1, which as a signed number would be -1 and look like an empty range.
    EXPECT_EXIT(list_range(INT64_MIN, INT64_MAX), ::testing::ExitedWithCode(1), "qo_runtime: out of memory");
    // No items follow the count, so the process has to end before any of them is read.
    EXPECT_EXIT(qo_list_new(INT64_MAX / 4), ::testing::ExitedWithCode(1), "qo_runtime: out of memory");
}

}  // namespace

namespace {

TEST(Containers, LiveCountFollowsCreateAndRelease) {
    // Containers left alive by earlier tests in the same process are counted too, so only
    // differences from this start are compared.
    int64_t before = _qo_container_live();
    qo_value l = qo_list_new(2, (qo_value)1, (qo_value)2);
    qo_value m = qo_map_new(1, W("a"), (qo_value)1);
    qo_retain(m);
    qo_value c = qo_map_set(m, W("a"), 2);  // copy on write: a third header
    EXPECT_EQ(_qo_container_live() - before, 3);
    qo_release(l);
    qo_release(c);
    qo_release(m);
    // l and c are gone, while m has lost just one of its two references and still counts as live.
    EXPECT_EQ(_qo_container_live() - before, 1);
    qo_release(m);
    EXPECT_EQ(_qo_container_live(), before);
}

}  // namespace
