// A program that the installed qob builds carries the vendor's public
// endpoint, finds its own function as a tool by name, and holds a tool-use
// conversation (with a stand-in that the program is pointed at through its
// command line: no environment variable moves the endpoint).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "http_standin.h"
#include "qob_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qo_test::HttpReply;
using qo_test::HttpRequest;
using qo_test::HttpStandin;
using qob_test::Lines;
using qob_test::Quote;
using qob_test::QobRun;
using qob_test::Shell;

namespace {

const char kManifest[] = "package \"agent\"\nentry \"main.qo\"\n";

// The endpoint is printed before argv[1] replaces it, so the first output line shows the value
// that was built in. "ghost" names a function the program does not define, which provokes the one
// expected line on stderr; the conversation itself offers just "shout".
const char kMain[] = R"(/* main.qo - one tool of its own, one conversation. */
extern const char *_llm_messages_url;

static qo_value w(const char *s) { return (qo_value)(uintptr_t)s; }

qo_value agent_shout(qo_value input)
{
    return str_to_upper(input);
}

int main(int argc, char **argv)
{
    qo_runtime_init_args(argc, argv);
    println(w(_llm_messages_url));
    _llm_messages_url = argv[1];
    llm_register_tool(w("shout"), w("agent_shout"));
    llm_register_tool(w("ghost"), w("agent_no_such_function"));
    qo_value tool = qo_map_new(2, w("name"), w("shout"), w("description"), w("Upper-cases its input"));
    println(llm_call_agentic(0, 0, w("shout hi"), qo_list_new(1, tool)));
    return 0;
}
)";

TEST(QobTools, BuiltProgramRunsItsOwnToolAgainstThePublicEndpointByDefault) {
    // The script keeps no state: it tells the two rounds apart by the last message of the request.
    // A body that is no object, or a wrong key, gets a 400, and the expected output cannot come
    // about.
    HttpStandin vendor([](const HttpRequest &r) {
        json body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || r.header("x-api-key") != "sk-qob-tools-1") return HttpReply::Json("{}", 400);
        const json &last = body["messages"].back();
        // The array check must come first, because indexing a plain string content with [0] would
        // throw. The tool's result is echoed as the final text, so what the program prints is what
        // its function returned.
        if (last["content"].is_array() && last["content"][0]["type"] == "tool_result")
            return HttpReply::Json(json({{"content", {{{"type", "text"}, {"text", last["content"][0]["content"]}}}},
                                         {"stop_reason", "end_turn"}})
                                       .dump());
        return HttpReply::Json(
            R"({"content":[{"type":"tool_use","id":"s1","name":"shout","input":{"say":"hi"}}],"stop_reason":"tool_use"})");
    });
    // Keeps a package search path inherited from the caller from steering the build.
    unsetenv("PKG_CONFIG_PATH");
    setenv("ANTHROPIC_API_KEY", "sk-qob-tools-1", 1);
    qo_test::TempDir tmp;
    const std::string prefix = tmp.file("toolchain"), project = tmp.file("agent");
    QobRun install = Shell(tmp.path(), Quote(QOB_CMAKE) + " --install " + Quote(QOB_BUILD_DIR) + " --prefix " +
                                           Quote(prefix) + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    fs::create_directories(project);
    tmp.write("agent/manifest.qo", kManifest);
    tmp.write("agent/main.qo", kMain);

    QobRun build = Shell(project, "qob 2>&1", prefix + "/bin");
    ASSERT_EQ(build.status, 0) << build.out;
    // Stderr goes to a file so that each stream can be compared exactly by itself.
    QobRun program = Shell(project, "./dist/agent " + Quote(vendor.url("/v1/messages")) + " 2>stderr.txt");
    std::string stderr_text = qo_test::ReadFile(project + "/stderr.txt");
    EXPECT_EQ(program.status, 0);
    // The function gets the tool input as JSON text, so upper-casing changes the key as well:
    // {"say":"hi"} becomes {"SAY":"HI"}.
    EXPECT_EQ(Lines(program.out),
              (std::vector<std::string>{"https://api.anthropic.com/v1/messages", "{\"SAY\":\"HI\"}"}));
    EXPECT_EQ(stderr_text, "[llm_register_tool] symbol not found: agent_no_such_function\n");
    // One request is answered with the tool use, the other brings the result; a retry or a further
    // round would raise the count.
    EXPECT_EQ(vendor.request_count(), 2u);
    EXPECT_EQ((program.out + stderr_text).find("sk-qob-tools-1"), std::string::npos);
}

}  // namespace
