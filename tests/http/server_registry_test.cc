// Handler registries and selection: replacing, the 33rd name, exported
// functions found by name, the no-handler texts, and what the serve calls
// do with their arguments before they listen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server_support.h"

using qo_http_test::Exchange;
using qo_http_test::Get;
using qo_http_test::Parse;
using qo_http_test::ServeAsync;
using qo_http_test::ServeOnThread;
using qo_test::CaptureFd;
using qo_test::W;

extern "C" {
// The pairs are told apart by address in the registry tests, and by the body they return when a
// server runs them.
qo_value reg_one(qo_value, qo_value, qo_value) { return W("one"); }
qo_value reg_two(qo_value, qo_value, qo_value) { return W("two"); }
qo_value reg_v2(qo_value, qo_value, qo_value, qo_value) { return W("v2"); }
qo_value reg_v2b(qo_value, qo_value, qo_value, qo_value) { return W("v2b"); }
// Found by name among the program's exported symbols, never registered.
qo_value qo_test_exported_handler(qo_value, qo_value path, qo_value) { return path; }
// The key is lower case because header names are lower-cased in the map: a request with "Host:
// here" gets "here" back.
qo_value qo_test_exported_handler_v2(qo_value, qo_value, qo_value headers, qo_value) {
    return qo_map_get(headers, W("host"));
}
}

namespace {

// A std::string must not be built from a null pointer, so an entry without a name compares as
// "<null>" and fails readably.
std::string Name(const http_handler_entry &e) { return e.name ? e.name : "<null>"; }

// The second call finds "api" and swaps its function, so the count stays 1. The exact counts here
// and below hold only when each test starts with empty registries.
TEST(ServerRegistry, RegisteringTwiceReplacesTheFunction) {
    qo_runtime_register_handler(W("api"), reg_one);
    qo_runtime_register_handler(W("api"), reg_two);
    ASSERT_EQ(_http_handler_count, 1);
    EXPECT_EQ(Name(_http_handlers[0]), "api");
    EXPECT_EQ(_http_handlers[0].function, (void *)reg_two);
    EXPECT_EQ(_http_handler4_count, 0);  // the other registry is untouched
    EXPECT_EQ(_http_active_handler, nullptr);  // registration selects nothing
}

TEST(ServerRegistry, The33rdNameIsDropped) {
    std::vector<std::string> names;
    // This makes h0 to h32. The first 32 fill slots 0 to 31, so h31 sits in the last slot and h32
    // is the one turned away.
    for (int i = 0; i < 33; i++) names.push_back("h" + std::to_string(i));
    for (auto &n : names) qo_runtime_register_handler_v2(W(n.c_str()), reg_v2);
    ASSERT_EQ(_http_handler4_count, 32);
    EXPECT_EQ(Name(_http_handlers4[31]), "h31");
    // Replacing still works when full.
    qo_runtime_register_handler_v2(W("h0"), reg_v2b);
    EXPECT_EQ(Name(_http_handlers4[0]), "h0");
    EXPECT_EQ(_http_handlers4[0].function, (void *)reg_v2b);
    // A selected exported function finds no room either.
    http_set_handler_v2(W("qo_test_exported_handler_v2"));
    EXPECT_EQ(_http_handler4_count, 32);
    EXPECT_EQ(_http_selected_handler(1), nullptr);
}

TEST(ServerRegistry, NullNameOrFunctionDoesNothing) {
    qo_runtime_register_handler(0, reg_one);
    qo_runtime_register_handler(W("x"), nullptr);
    EXPECT_EQ(_http_handler_count, 0);
}

TEST(ServerRegistry, SelectionKeepsItsOwnCopy) {
    char name[] = "api";
    qo_runtime_register_handler(W("api"), reg_one);
    http_set_handler(W(name));
    // The caller's buffer changes after the selection; a selection that still read from it would
    // now say "xpi".
    name[0] = 'x';
    EXPECT_STREQ(_http_active_handler, "api");
    EXPECT_EQ(_http_selected_handler(0), (void *)reg_one);
    // Selecting 0 leaves an empty name, not the null pointer seen before any selection. The serve
    // calls differ: a null name given to them keeps the earlier selection.
    http_set_handler(0);
    EXPECT_STREQ(_http_active_handler, "");
    EXPECT_EQ(_http_selected_handler(0), nullptr);
}

// Selecting looks in the registry first and then among the exported symbols, and a symbol found
// there gets an entry under its own name.
TEST(ServerRegistry, ExportedFunctionRegisteredWhenSelected) {
    http_set_handler(W("qo_test_exported_handler"));
    ASSERT_EQ(_http_handler_count, 1);
    EXPECT_EQ(Name(_http_handlers[0]), "qo_test_exported_handler");
    EXPECT_EQ(_http_handlers[0].function, (void *)qo_test_exported_handler);
    http_set_handler(W("qo_test_exported_handler"));  // found now: not added again
    EXPECT_EQ(_http_handler_count, 1);
}

// A failed lookup neither clears the selection nor adds an entry. It shows when a request arrives
// and gets the no-handler text.
TEST(ServerRegistry, NameFoundNowhereStaysSelected) {
    http_set_handler(W("no_such_function_anywhere_42"));
    EXPECT_EQ(_http_handler_count, 0);
    EXPECT_STREQ(_http_active_handler, "no_such_function_anywhere_42");
}

// ---- serving with what is selected --------------------------------------------

TEST(ServerSelected, ExportedFunctionServes) {
    int port = ServeAsync("qo_test_exported_handler");
    EXPECT_EQ(Parse(Exchange(port, Get("/found"))).body, "/found");
}

TEST(ServerSelected, ExportedV2FunctionServes) {
    int port = ServeOnThread("qo_test_exported_handler_v2", true);
    EXPECT_EQ(Parse(Exchange(port, "GET / HTTP/1.1\r\nHost: here\r\n\r\n")).body, "here");
}

TEST(ServerSelected, NoHandlerTexts) {
    struct Row {
        const char *name;
        bool v2;
        const char *text;
    };
    // Each row starts another server on a fresh port, since servers never stop. The selection
    // belongs to the process, so the name passed in each row replaces the one before. A missing
    // handler still answers 200, so only the body tells it from a real reply.
    for (Row row : {Row{"", false, "qo-runtime: no http handler registered"},
                    Row{"not_registered_nor_exported", false, "qo-runtime: no http handler registered"},
                    Row{"", true, "qo-runtime: no v2 http handler registered (call http_set_handler_v2)"}}) {
        SCOPED_TRACE(row.name);
        int port = row.v2 ? ServeOnThread(row.name, true) : ServeAsync(row.name);
        qo_http_test::Response r = Parse(Exchange(port, Get("/")));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, row.text);
    }
}

TEST(ServerSelected, EachRequestLooksTheSelectionUp) {
    qo_runtime_register_handler(W("one"), reg_one);
    qo_runtime_register_handler(W("two"), reg_two);
    int port = ServeAsync("one");
    EXPECT_EQ(Parse(Exchange(port, Get("/"))).body, "one");
    // The selection changes while the server runs, and the next request on the same port follows
    // it.
    http_set_handler(W("two"));
    EXPECT_EQ(Parse(Exchange(port, Get("/"))).body, "two");
    qo_runtime_register_handler(W("two"), reg_one);  // replaced under the running server
    EXPECT_EQ(Parse(Exchange(port, Get("/"))).body, "one");
}

// ---- what the serve calls do before listening -------------------------------

TEST(ServerArguments, InvalidPortsAfterTheName) {
    struct Row {
        void (*serve)(qo_value, qo_value);
        qo_value port;
        const char *name;
        const char *message;
    };
    // The port word is cut to its low 32 bits before the range test, and the message prints the
    // cut value: 1 << 32 becomes 0, and 0xFFFFFFFF00000000 | 70000 becomes 70000.
    const Row rows[] = {
        {http_serve, 0, "api", "http_serve: invalid port 0\n"},
        {http_serve, 65536, nullptr, "http_serve: invalid port 65536\n"},
        {http_serve, -1, nullptr, "http_serve: invalid port -1\n"},
        {http_serve_v2, 0, "api4", "http_serve_v2: invalid port 0\n"},
        {http_serve_async, (qo_value)(1ull << 32), nullptr, "http_serve_async: invalid port 0\n"},
        {http_serve_async, (qo_value)0xFFFFFFFF00000000ull | 70000, nullptr, "http_serve_async: invalid port 70000\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        CaptureFd err;
        // An invalid port makes even the blocking calls return, so they can run on the test's own
        // thread.
        row.serve(row.port, W(row.name));
        EXPECT_EQ(err.finish(), row.message);
    }
    EXPECT_STREQ(_http_active_handler, "api");  // selected before the port test, kept by null
    EXPECT_STREQ(_http_active_handler4, "api4");
}

// Neither a small integer nor a list is a string, so both count as no name. Port 0 makes
// http_serve return after it has dealt with the name.
TEST(ServerArguments, NameWordThatIsNoStringKeepsTheSelection) {
    http_set_handler(W("kept"));
    CaptureFd err;
    http_serve(0, 12345);
    qo_value list = qo_list_empty();
    http_serve(0, list);
    err.finish();
    qo_release(list);
    EXPECT_STREQ(_http_active_handler, "kept");
}

TEST(ServerArguments, BannerAndBindFailure) {
    int port = qo_http_test::FreePort();
    {
        // The inner scope ends this capture before the next one starts, so the banner and the bind
        // error are compared separately.
        CaptureFd err;
        http_serve_async(port, 0);
        // The port must really be taken before the second serve call; otherwise that call could
        // bind it and block forever.
        ASSERT_TRUE(qo_http_test::WaitListening(port));
        EXPECT_EQ(err.finish(), "[http] async listening on [::]:" + std::to_string(port) + " (dual-stack)\n");
    }
    CaptureFd err;
    http_serve(port, 0);  // the port is taken: returns
    EXPECT_EQ(err.finish(), std::string("bind: ") + strerror(EADDRINUSE) + "\n");
}

}  // namespace
