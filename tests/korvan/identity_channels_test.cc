// The identity line, peer ids and the channel table: one channel per peer
// id, in creation order, with strings that outlive the request that made
// them, and a table that stops growing at its cap.
#include "korvan_support.h"

using namespace korvan_test;
using qo_test::CaptureFd;

namespace {

// ---- the identity line ---------------------------------------------------

struct IdentityCase {
    // Becomes the suffix of the generated test's name, so googletest needs it unique and made of
    // letters, digits and underscores only.
    const char *name;
    const char *args[5];  // name, korvan id, principal, network, memory service
    const char *line;
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

// A null argument and an empty one are different inputs. Null prints "(unset)", or a default for
// the network and the memory service, while "" is taken as a given value and prints nothing after
// the equals sign.
const IdentityCase kIdentityCases[] = {
    {"AllGiven",
     {"scout", "scout@http://10.0.0.2:7770", "ops-team", "testnet", "http://10.0.0.2:8742"},
     "[vyr] identity: name=scout korvan_id=scout@http://10.0.0.2:7770 principal=ops-team network=testnet "
     "mevrid=http://10.0.0.2:8742\n"},
    {"NullsReadAsUnsetOrDefaults",
     {nullptr, nullptr, nullptr, nullptr, nullptr},
     "[vyr] identity: name=(unset) korvan_id=(unset) principal=(unset) network=korvan-mainnet "
     "mevrid=http://127.0.0.1:8742\n"},
    {"EmptyStringsStayEmpty",
     {"", "", "", "", ""},
     "[vyr] identity: name= korvan_id= principal= network= mevrid=\n"},
};

class IdentityLine : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityLine, GoesToStandardOutput) {
    const IdentityCase &c = GetParam();
    // Both descriptors are captured before the call, since the line is written during qo_vyr_init
    // itself.
    CaptureFd out(1), err(2);
    qo_vyr_init(W(c.args[0]), W(c.args[1]), W(c.args[2]), W(c.args[3]), W(c.args[4]));
    EXPECT_EQ(out.finish(), c.line);
    EXPECT_EQ(err.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Korvan, IdentityLine, ::testing::ValuesIn(kIdentityCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The second call gives only a name. Its principal prints as "(unset)" and not as "p", which shows
// that a null clears the earlier value instead of keeping it.
TEST(Identity, LaterCallReplacesAllAndAnnouncesAgain) {
    CaptureFd out(1);
    qo_vyr_init(W("a"), W("a@x"), W("p"), W("n"), W("m"));
    qo_vyr_init(W("b"), 0, 0, 0, 0);
    EXPECT_EQ(out.finish(),
              "[vyr] identity: name=a korvan_id=a@x principal=p network=n mevrid=m\n"
              "[vyr] identity: name=b korvan_id=(unset) principal=(unset) network=korvan-mainnet "
              "mevrid=http://127.0.0.1:8742\n");
    // The "(unset)" in the printed line is display text only: with no id given, the stored id
    // reads back as null.
    EXPECT_EQ(_qo_vyr_self_id(), nullptr);
}

// ---- peer ids --------------------------------------------------------------

struct ParseCase {
    const char *id;
    const char *peer;
    const char *url;
};

TEST(PeerId, SplitsAtTheFirstAt) {
    // Only the first "@" separates, so "a@b@c" gives peer "a" and url "b@c". A missing or empty
    // url part becomes the default, but an empty name stays empty. Even a null id must yield two
    // real strings, because EXPECT_STREQ tells null from "".
    const ParseCase cases[] = {
        {"bob@http://10.1.1.1:9000", "bob", "http://10.1.1.1:9000"},
        {"bob", "bob", "http://127.0.0.1:7770"},
        {"bob@", "bob", "http://127.0.0.1:7770"},
        {"@http://h:1", "", "http://h:1"},
        {"a@b@c", "a", "b@c"},
        {"", "", "http://127.0.0.1:7770"},
        {nullptr, "", "http://127.0.0.1:7770"},
    };
    for (const ParseCase &c : cases) {
        char *peer = nullptr, *url = nullptr;
        korvan_parse_id(c.id, &peer, &url);
        EXPECT_STREQ(peer, c.peer) << (c.id ? c.id : "(null)");
        EXPECT_STREQ(url, c.url) << (c.id ? c.id : "(null)");
        // Both results are heap strings that belong to the caller, whichever case produced them.
        free(peer);
        free(url);
    }
}

// ---- channels --------------------------------------------------------------

class ChannelTable : public KorvanTest {};

// The handle is "ch:" followed by the whole id text, url included, and the record keeps that text
// beside the two parsed parts.
TEST_F(ChannelTable, SameIdGivesTheSameHandleAndOneChannel) {
    std::string first = Str(korvan_connect(W("bob@http://10.1.1.1:9000")));
    std::string second = Str(korvan_connect(W("bob@http://10.1.1.1:9000")));
    EXPECT_EQ(first, "ch:bob@http://10.1.1.1:9000");
    EXPECT_EQ(second, first);
    ASSERT_EQ(ChannelCount(), 1);
    Channel c = Channels()[0];
    EXPECT_EQ(c.id_text, "bob@http://10.1.1.1:9000");
    EXPECT_EQ(c.peer, "bob");
    EXPECT_EQ(c.url, "http://10.1.1.1:9000");
    EXPECT_EQ(c.handle, "ch:bob@http://10.1.1.1:9000");
}

// Channels are told apart by the id text as written, not by the parsed peer and url, which are
// equal here.
TEST_F(ChannelTable, BareNameAndTrailingAtGetTheDefaultPeerUrl) {
    EXPECT_EQ(Str(korvan_connect(W("carol"))), "ch:carol");
    EXPECT_EQ(Str(korvan_connect(W("carol@"))), "ch:carol@");
    auto all = Channels();
    ASSERT_EQ(all.size(), 2u);  // different id texts, so two channels
    for (const Channel &c : all) {
        EXPECT_EQ(c.peer, "carol");
        EXPECT_EQ(c.url, "http://127.0.0.1:7770");
    }
}

TEST_F(ChannelTable, EmptyOrNullIdAddsNothing) {
    EXPECT_EQ(Str(korvan_connect(W(""))), "");
    EXPECT_EQ(Str(korvan_connect(0)), "");
    EXPECT_EQ(ChannelCount(), 0);
}

// Forty distinct ids outgrow capacities of 8, 16 and 32, so the order is checked across several
// enlargements and the capacity ends at 64.
TEST_F(ChannelTable, KeepCreationOrderWhileTheTableGrows) {
    std::vector<std::string> ids;
    for (int i = 0; i < 40; i++) {
        ids.push_back("p" + std::to_string(i) + "@http://10.0.0.1:" + std::to_string(9000 + i));
        korvan_connect(W(ids.back().c_str()));
        // At i = 10 this asks for p5 again. A repeated id must neither add a record nor move the
        // old one to the end.
        korvan_connect(W(ids[(size_t)i / 2].c_str()));  // earlier ones again change nothing
    }
    auto all = Channels();
    ASSERT_EQ(all.size(), ids.size());
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(all[i].id_text, ids[i]);
    // The capacity is shared state guarded by the table's mutex, so it is read under the lock like
    // the count.
    pthread_mutex_lock(&_korvan_channel_mu);
    EXPECT_EQ(_korvan_channel_cap, 64);  // 8, doubled
    pthread_mutex_unlock(&_korvan_channel_mu);
}

// The table's strings are its own, never the request arena's: channels made
// inside a request are intact after it ended, and the handles it returned
// were the arena's to free.
TEST(ChannelStrings, OutliveTheRequestThatMadeThem) {
    qo_request_start();
    std::string id = "dana@http://10.2.2.2:7000";
    qo_value h = korvan_connect(W(id.c_str()));
    // The handle has to be read before qo_request_end, which frees it with the rest of the arena.
    EXPECT_EQ(Str(h), "ch:" + id);
    qo_request_end();
    qo_request_start();
    // The second request finds the channel of the first: the text matches and the table still
    // holds one record.
    EXPECT_EQ(Str(korvan_connect(W(id.c_str()))), "ch:" + id);
    auto all = Channels();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].handle, "ch:" + id);
    qo_request_end();
}

TEST_F(ChannelTable, StopGrowingAtTheCap) {
    for (int i = 0; i < KORVAN_CHANNELS_MAX; i++) {
        std::string id = "n" + std::to_string(i);
        // ASSERT ends the test at the first failed connect, since the checks below need a
        // completely full table.
        ASSERT_EQ(Str(korvan_connect(W(id.c_str()))), "ch:" + id);
    }
    EXPECT_EQ(Str(korvan_connect(W("one-too-many"))), "");
    // Connect reports the full table with an empty handle, whereas a send to a handle that has no
    // channel runs into the same limit and returns an error object naming it.
    EXPECT_EQ(ErrorMessage(Str(korvan_send(W("ch:one-too-many"), W("hi")))), "too many channels");
    EXPECT_EQ(ChannelCount(), KORVAN_CHANNELS_MAX);
    EXPECT_EQ(Str(korvan_connect(W("n17"))), "ch:n17");  // existing channels still answer
}

}  // namespace
