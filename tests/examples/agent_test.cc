// The agent example (examples/agent), built by the installed toolchain's
// qob and run end to end inside a private network namespace, so that the
// embedding service's fixed port is this test's alone and no host outside
// the machine can be reached: once with its own stand-ins for every outside
// service, once with services this test plays instead, and once killed
// while it runs. This process adopts the orphans of its children (it is a
// subreaper), so a process that a run leaves behind comes to it and is
// found here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_standin.h"
#include "namespaces.h"
#include "qob_runner.h"
#include "test_support.h"

extern char **environ;

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using qo_test::HttpReply;
using qo_test::HttpRequest;
using qo_test::HttpStandin;
using qob_test::Lines;
using qob_test::Quote;
using qob_test::QobRun;
using qob_test::Shell;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

namespace {

const char kUuid[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
const char kOlympus[] = "Olympus Mons is the tallest volcano on Mars";
const char kOlympusAtLength[] = "Olympus Mons is the tallest volcano on Mars, three times the height of Everest";
// Which memory about Mars is strongest depends on how often each was
// recalled before (recall strengthens what it brings up, and a memory
// recalled often counts for less as a seed), and on what the embedding
// service made of the query: the report names one of them.
const char kAMarsMemory[] = "[^\"]*Mars[^\"]*";
// The time line: the Earth date and time in UTC, the Mars sol.
const char kTimeLine[] = "time: on Earth (\\w{3}) (\\d{1,2}) (\\w{3}) (\\d{4}) (\\d{2}):(\\d{2}) UTC; on Mars sol (\\d+), "
                         "0\\.\\d{4} of the way through";

// Every line of text joined, for failure messages.
std::string Joined(const Strings &lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

// 1 when something accepts connections on 127.0.0.1:port.
bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// True when a server could listen on 127.0.0.1:port: no socket listens
// there (connections of a run that ended may linger in TIME_WAIT).
bool Free(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
}

// The first capture of re in the first line that matches it; "" if none.
std::string Capture(const Strings &lines, const std::string &re, int group = 1) {
    std::regex r(re);
    std::smatch m;
    for (const auto &l : lines)
        if (std::regex_match(l, m, r)) return m[group];
    return "";
}

// Every line matches its pattern, in order, and there are no others.
void ExpectLinesMatch(const Strings &lines, const Strings &patterns) {
    ASSERT_EQ(lines.size(), patterns.size()) << Joined(lines);
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i << ": " << lines[i]
                                                                         << "\n  pattern: " << patterns[i];
}

// The environment of a run: this process's, less every setting that would
// point the agent at a real service (or elsewhere for its files), plus
// TMPDIR and the extra settings given.
std::vector<std::string> Environment(const std::string &tmpdir, const Strings &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string v = *e;
        if (v.rfind("TALVIX_LLM_", 0) == 0 || v.rfind("ANTHROPIC_API_KEY=", 0) == 0 ||
            v.rfind("OTLP_ENDPOINT=", 0) == 0 || v.rfind("OTEL_", 0) == 0 || v.rfind("MEVRID_DATA_DIR=", 0) == 0 ||
            v.rfind("TMPDIR=", 0) == 0 || v.rfind("QO_HTTP_TIMEOUT_MS=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("TMPDIR=" + tmpdir);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// One run of the agent: its standard output read through a pipe, line by
// line, its standard error into a file. The destructor kills and reaps a
// run that is still going.
class AgentRun {
public:
    AgentRun(const std::string &program, const std::vector<std::string> &env, const std::string &stderr_path) {
        std::vector<std::string> store = env;
        std::vector<char *> envp;
        for (auto &s : store) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::string path = program;
        char *argv[] = {&path[0], nullptr};
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (err < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0) _exit(127);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~AgentRun() {
        Kill();
        close(fd_);
    }
    AgentRun(const AgentRun &) = delete;
    AgentRun &operator=(const AgentRun &) = delete;

    // The next line of standard output (also kept in lines); false at its
    // end or when none came within timeout_ms.
    bool NextLine(std::string *line, int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                *line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                lines.push_back(*line);
                return true;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            pending_.append(buf, (size_t)n);
        }
    }

    // The first line (read from now on) that matches re; "" when none does
    // before the output ends or timeout_ms pass.
    std::string WaitForLine(const std::string &re, int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string line;
        while (NextLine(&line, (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                    .count()))
            if (std::regex_match(line, std::regex(re))) return line;
        return "";
    }

    // Reads the output to its end and waits for the run, killing it after
    // timeout_ms; its wait status.
    int Wait(int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string line;
        while (NextLine(&line, (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                    .count()))
            ;
        while (!reaped_ && Clock::now() < deadline) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Kill();
        return status_;
    }

    // SIGKILL, and reaped.
    void Kill() {
        if (reaped_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }

    Strings lines;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int status_ = -1;
};

// Reaps the orphans that came to this process; their number. Fails when a
// process is still running after timeout_ms.
int ReapOrphans(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int reaped = 0;
    for (;;) {
        pid_t p = waitpid(-1, nullptr, WNOHANG);
        if (p > 0) {
            reaped++;
        } else if (p < 0 && errno == ECHILD) {
            return reaped;
        } else if (Clock::now() >= deadline) {
            ADD_FAILURE() << "a process of the run is still running";
            return reaped;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// The decoded OTLP bodies a collector received on path.
std::vector<json> Posts(const HttpStandin &collector, const std::string &path) {
    std::vector<json> posts;
    for (const auto &r : collector.requests())
        if (r.path == path) posts.push_back(json::parse(r.body));
    return posts;
}

// The records of the OTLP posts (one resource and one scope each, and
// every resource named by service.name): their count, and each record's
// "name" when it has one.
Strings Records(const std::vector<json> &posts, const char *resources, const char *scopes, const char *records) {
    Strings names;
    for (const auto &post : posts)
        for (const auto &resource : post.at(resources)) {
            EXPECT_EQ(resource.at("resource").at("attributes").at(0).at("value").at("stringValue"),
                      "qo-agent-example");
            for (const auto &scope : resource.at(scopes))
                for (const auto &record : scope.at(records))
                    names.push_back(record.contains("name") ? record.at("name").get<std::string>() : "");
        }
    return names;
}

class AgentExample : public ::testing::Test {
protected:
    void SetUp() override {
        // Namespaces belong to threads: before any is started.
        std::string why = qo_test::EnterPrivateNetwork();
        if (!why.empty()) GTEST_SKIP() << "the agent example's embedding port is fixed (11434), so it runs only in "
                                          "a private network namespace: "
                                       << why;
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        unsetenv("PKG_CONFIG_PATH");
        ASSERT_NO_FATAL_FAILURE(Build());
        fs::create_directories(tmpdir_);
    }

    // The toolchain installed into tmp/toolchain, examples/agent copied to
    // tmp/agent (without its dist folder) and built there by its qob.
    void Build() {
        QobRun install = Shell(tmp_.path(), Quote(QOB_CMAKE) + " --install " + Quote(QOB_BUILD_DIR) + " --prefix " +
                                                 Quote(tmp_.file("toolchain")) + " 2>&1");
        ASSERT_EQ(install.status, 0) << install.out;
        fs::copy(std::string(QOB_SOURCE_DIR) + "/examples/agent", tmp_.file("agent"), fs::copy_options::recursive);
        fs::remove_all(tmp_.file("agent/dist"));
        QobRun build = Shell(tmp_.file("agent"), "qob 2>&1", tmp_.file("toolchain/bin"));
        ASSERT_EQ(build.status, 0) << build.out;
        ASSERT_EQ(Lines(build.out).back(), "qob: done -> dist/agent") << build.out;
    }

    std::string Program() const { return tmp_.file("agent/dist/agent"); }
    std::string Stderr() const { return qo_test::ReadFile(tmp_.file("stderr.txt")); }
    // Nothing of the run's private folder is left in its TMPDIR.
    void ExpectNothingLeftInTmpdir() const {
        EXPECT_TRUE(fs::is_empty(tmpdir_)) << fs::directory_iterator(tmpdir_)->path();
    }

    qo_test::TempDir tmp_;
    const std::string tmpdir_ = tmp_.file("tmp");
};

// The lines of a successful run up to its report (with the stand-ins or
// the services given by the two middle patterns).
Strings Opening(const std::string &tmpdir, const Strings &services) {
    Strings p = {"agent: files under " + tmpdir + "/qo-agent-\\w{6} \\(HOME and the data directory, removed at the "
                                                  "end\\)"};
    p.insert(p.end(), services.begin(), services.end());
    p.push_back("\\[vyr\\] identity: name=explorer korvan_id=explorer@http://127\\.0\\.0\\.1:(\\d+) principal=example "
                "network=korvan-loopback mevrid=http://127\\.0\\.0\\.1:\\1");
    p.push_back("agent: second instance archivist@http://127\\.0\\.0\\.1:\\d+ started \\(pid \\d+\\)");
    p.push_back("agent: stopped the second instance and the stand-ins, removed the private folder");
    return p;
}

// The report lines that do not depend on which services answered.
Strings Report(const std::string &embedded, const std::string &llm_answer, const std::string &telemetry) {
    return {
        std::string("core: run ") + kUuid +
            ": 2 settings in the state store for the handler threads; JSON text, lists and maps in every step",
        "http: asked itself with the HTTP client: POST /api/activate gave \\d+ memories, GET / a status page of \\d+ "
        "bytes \\(the model's answer through the HTML sanitizer\\)",
        "http: its handler agent_http, found by name, answered here /api/activate 1 time, /korvan/event 1 time, "
        "/korvan/recv 0 times and / 1 time",
        "memory: kept 9 memories and 2 links of its own, each embedded " + embedded,
        std::string("memory: recall \"Mars\": \\d+ memories, the strongest \"") + kOlympus + "\" \\(0\\.90\\)",
        "memory: kept those \\d+ as memories of its own; their embeddings linked them to what it knew with \\d+ "
        "semantic-similar edges?",
        "memory: sealed (\\d+) nodes and \\d+ edges in mevrid\\.db \\(\\d+ bytes, under two ML-KEM-1024 key pairs\\), "
        "forgot one \\(\\d+ left\\), opened it again: \\1 nodes, \"Telemetry reaches an OTLP collector every two "
        "seconds\" is back",
        "peers: archivist@http://127\\.0\\.0\\.1:\\d+ is a second instance of this program, on a channel of its own; "
        "it checked the message with the key it was given, since the sender's id is only a claim",
        std::string("peers: the event \"question\" \\(Olympus\\) came back as \"answer\": I remember \\d+ memor(y|ies) "
                    "about Olympus; the strongest: ") +
            kOlympusAtLength,
        std::string("peers: the memory query \"Mars\" brought \\d+ memories, weighted by the relation 0\\.80: the "
                    "strongest \"") +
            kAMarsMemory + "\" \\(0\\.\\d\\d\\)",
        "crypto: ML-DSA-65 signature of 3309 bytes over \"Meet at Olympus Mons at sunrise\": verified here 1 and by "
        "the second instance 1; a tampered copy 0",
        kTimeLine,
        "llm: the provider chain answered: " + llm_answer,
        "llm: the tool-use loop ran its own tool recall_memory 1 time; the model then said: \\(stand-in model\\) The "
        "tool found \\d+ memor(y|ies); the strongest: " +
            std::string(kOlympus),
        "telemetry: " + telemetry,
    };
}

// The time line tells a moment of the run, on Earth and on Mars.
void ExpectTimeOfTheRun(const Strings &lines, std::time_t start, std::time_t end) {
    std::smatch m;
    std::string line = Capture(lines, "(time: .*)");
    ASSERT_TRUE(std::regex_match(line, m, std::regex(kTimeLine))) << line;
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    tm.tm_mday = std::stoi(m[2]);
    tm.tm_year = std::stoi(m[4]) - 1900;
    tm.tm_hour = std::stoi(m[5]);
    tm.tm_min = std::stoi(m[6]);
    tm.tm_mon = -1;
    for (int i = 0; i < 12; i++)
        if (m[3] == months[i]) tm.tm_mon = i;
    std::time_t earth = timegm(&tm);
    EXPECT_GE(earth, start - 60) << line;
    EXPECT_LE(earth, end) << line;
    // A sol is 88775.244 seconds, counted from the Unix epoch.
    long long sol = std::stoll(m[7]);
    EXPECT_TRUE(sol == (long long)std::floor(start / 88775.244) || sol == (long long)std::floor(end / 88775.244))
        << line;
}

TEST_F(AgentExample, RunsEveryFamilyWithItsOwnStandInsAndLeavesNothingBehind) {
    std::time_t start = std::time(nullptr);
    AgentRun run(Program(), Environment(tmpdir_, {}), tmp_.file("stderr.txt"));
    int status = run.Wait(90000);
    std::time_t end = std::time(nullptr);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Joined(run.lines) << Stderr();

    Strings expected = Opening(tmpdir_, {
        "stand-in: embedding service on 127\\.0\\.0\\.1:11434 \\(nothing listened there\\)",
        "stand-in: model providers on http://127\\.0\\.0\\.1:\\d+, slots 0 and 1 of the provider chain \\(neither "
        "TALVIX_LLM_0_URL nor ANTHROPIC_API_KEY is set\\)",
        "stand-in: Messages API for the tool-use loop on http://127\\.0\\.0\\.1:\\d+/v1/messages \\(ANTHROPIC_API_KEY "
        "is not set\\)",
        "stand-in: OTLP collector on http://127\\.0\\.0\\.1:\\d+ \\(OTLP_ENDPOINT is not set\\)",
    });
    Strings report = Report("by the stand-in \\(9 requests, 256 dimensions\\)",
                            std::string("\\(stand-in model\\) What matters most: ") + kAMarsMemory,
                            "the stand-in collector received 7 logs, 2 metrics and 7 spans over OTLP/HTTP JSON");
    expected.insert(expected.end(), report.begin(), report.end());
    ExpectLinesMatch(run.lines, expected);
    ExpectTimeOfTheRun(run.lines, start, end);
    // The provider chain tried the failing stand-in first.
    EXPECT_NE(Stderr().find("[llm] provider 0 failed or empty, trying next"), std::string::npos) << Stderr();

    EXPECT_EQ(ReapOrphans(10000), 0) << "the second instance outlived the run";
    EXPECT_TRUE(Free(11434)) << "the embedding stand-in outlived the run";
    ExpectNothingLeftInTmpdir();
}

TEST_F(AgentExample, UsesTheServicesThatAreConfiguredInsteadOfItsStandIns) {
    HttpStandin embedder(
        [](const HttpRequest &r) {
            return r.path == "/api/embeddings" ? HttpReply::Json("{\"embedding\":[0.25,0.5,0.75]}")
                                               : HttpReply::Text(404, "no such path");
        },
        11434);
    HttpStandin provider([](const HttpRequest &) {
        return HttpReply::Json(R"({"choices":[{"message":{"role":"assistant","content":"an answer from the configured provider"}}]})");
    });
    HttpStandin collector([](const HttpRequest &) { return HttpReply::Json("{}"); });
    AgentRun run(Program(),
                 Environment(tmpdir_, {"TALVIX_LLM_0_URL=" + provider.base_url(), "TALVIX_LLM_0_KEY=sk-configured-1",
                                       "OTLP_ENDPOINT=" + collector.base_url()}),
                 tmp_.file("stderr.txt"));
    int status = run.Wait(90000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Joined(run.lines) << Stderr();

    Strings expected = Opening(tmpdir_, {
        "agent: embedding service: the one listening on 127\\.0\\.0\\.1:11434",
        "stand-in: Messages API for the tool-use loop on http://127\\.0\\.0\\.1:\\d+/v1/messages \\(ANTHROPIC_API_KEY "
        "is not set\\)",
        "agent: provider chain: TALVIX_LLM_<n>_\\* as set",
        "agent: telemetry: the collector at " + collector.base_url(),
    });
    Strings report = Report("by the service on 127\\.0\\.0\\.1:11434, as far as it answered", "an answer from the configured provider",
                            "7 logs, 2 metrics and 7 spans went to the collector at " + collector.base_url());
    expected.insert(expected.end(), report.begin(), report.end());
    ExpectLinesMatch(run.lines, expected);

    // Every memory of both instances went to the embedding service.
    std::vector<std::string> prompts;
    for (const auto &r : embedder.requests()) {
        json body = json::parse(r.body);
        EXPECT_EQ(body.at("model"), "nomic-embed-text");
        prompts.push_back(body.at("prompt"));
    }
    for (const char *content : {kOlympus, kOlympusAtLength, "Phobos circles Mars three times a day",
                                "Telemetry reaches an OTLP collector every two seconds"})
        EXPECT_NE(std::find(prompts.begin(), prompts.end(), content), prompts.end()) << content;
    EXPECT_GE(prompts.size(), 16u);

    // The configured provider got the recalled memories, with its key.
    ASSERT_EQ(provider.request_count(), 1u);
    HttpRequest asked = provider.last_request();
    EXPECT_EQ(asked.path, "/v1/chat/completions");
    EXPECT_EQ(asked.header("Authorization"), "Bearer sk-configured-1");
    json chat = json::parse(asked.body);
    EXPECT_EQ(chat.at("messages").at(0).at("role"), "system");
    EXPECT_EQ(chat.at("messages").at(1).at("content").get<std::string>().rfind(
                  std::string("Here is what I remember about Mars:\n- ") + kOlympus + "\n", 0),
              0u)
        << chat.dump();
    EXPECT_EQ(Joined(run.lines).find("sk-configured-1"), std::string::npos);
    EXPECT_EQ(Stderr().find("sk-configured-1"), std::string::npos);

    // What the report says reached the collector did.
    EXPECT_EQ(Records(Posts(collector, "/v1/logs"), "resourceLogs", "scopeLogs", "logRecords").size(), 7u);
    Strings metrics = Records(Posts(collector, "/v1/metrics"), "resourceMetrics", "scopeMetrics", "metrics");
    EXPECT_EQ(metrics, (Strings{"agent.memories", "agent.peer_answers"}));
    Strings spans = Records(Posts(collector, "/v1/traces"), "resourceSpans", "scopeSpans", "spans");
    std::sort(spans.begin(), spans.end());
    EXPECT_EQ(spans, (Strings{"agent.http", "agent.memory", "agent.models", "agent.peers", "agent.run",
                              "agent.snapshot", "agent.time"}));

    EXPECT_EQ(ReapOrphans(10000), 0) << "the second instance outlived the run";
    ExpectNothingLeftInTmpdir();
}

// The memory query a peer makes, to the instance on port: the array of
// {"node":{...19 fields...},"activation_strength":...,...} objects of the
// graph's activation, the strongest result first.
ordered_json AskForMemories(int port, const char *query) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/activate";
    std::string body = json({{"query", query}}).dump();
    qo_value reply = http_post_json(qo_test::W(url.c_str()), qo_test::W(body.c_str()));
    std::string text = qo_test::Str(reply);
    if (text.rfind("{\"error\"", 0) != 0) std::free((void *)(uintptr_t)reply);
    ordered_json memories = ordered_json::parse(text, nullptr, false);
    EXPECT_TRUE(memories.is_array() && !memories.empty()) << text;
    const Strings fields = {"id", "content", "node_type", "label", "tier", "tags", "metadata", "salience",
                            "importance", "confidence", "temporal_decay_rate", "activation_count", "last_activated",
                            "created_at", "updated_at", "background_activation", "working_memory_weight",
                            "suppression_count", "layer_id"};
    for (const auto &m : memories) {
        Strings keys, node_keys;
        for (const auto &[k, v] : m.items()) keys.push_back(k);
        EXPECT_EQ(keys, (Strings{"node", "activation_strength", "working_memory_weight", "epistemic_confidence", "hops",
                                 "promoted"}))
            << m.dump();
        for (const auto &[k, v] : m.at("node").items()) node_keys.push_back(k);
        EXPECT_EQ(node_keys, fields) << m.dump();
        EXPECT_TRUE(m.at("activation_strength").is_number()) << m.dump();
    }
    for (size_t i = 1; i < memories.size(); i++)
        EXPECT_GE(memories[i - 1].at("working_memory_weight").get<double>(),
                  memories[i].at("working_memory_weight").get<double>())
            << "results come strongest first";
    return memories;
}

TEST_F(AgentExample, AnswersPeersWhileItRunsAndLeavesNoProcessOrPortWhenKilled) {
    // The model provider never answers: the run waits in its question to it
    // when the peers are asked and the run is killed.
    HttpStandin provider([](const HttpRequest &) { return HttpReply::Silence(); });
    AgentRun run(Program(),
                 Environment(tmpdir_, {"TALVIX_LLM_0_URL=" + provider.base_url(), "TALVIX_LLM_0_KEY=sk-silent-1"}),
                 tmp_.file("stderr.txt"));
    ASSERT_NE(run.WaitForLine("agent: second instance .* started \\(pid \\d+\\)", 60000), "")
        << Joined(run.lines) << Stderr();
    ASSERT_TRUE(provider.wait_for_requests(1, 60000)) << Joined(run.lines) << Stderr();
    int explorer = std::stoi(Capture(run.lines, "\\[vyr\\] identity: name=explorer korvan_id=explorer@http://"
                                                "127\\.0\\.0\\.1:(\\d+) .*"));
    int archivist = std::stoi(Capture(run.lines, "agent: second instance archivist@http://127\\.0\\.0\\.1:(\\d+) .*"));
    int messages = std::stoi(Capture(run.lines, "stand-in: Messages API .* on http://127\\.0\\.0\\.1:(\\d+)/.*"));
    int collector = std::stoi(Capture(run.lines, "stand-in: OTLP collector on http://127\\.0\\.0\\.1:(\\d+) .*"));

    ordered_json mine = AskForMemories(explorer, "Mars");
    EXPECT_NE(mine.at(0).at("node").at("content").get<std::string>().find("Mars"), std::string::npos) << mine.dump();
    EXPECT_GT(mine.at(0).at("activation_strength").get<double>(), 0);
    ordered_json theirs = AskForMemories(archivist, "Mars");
    EXPECT_NE(theirs.at(0).at("node").at("content").get<std::string>().find("Mars"), std::string::npos)
        << theirs.dump();

    EXPECT_FALSE(Free(11434)) << "the run's embedding stand-in should hold its port";
    run.Kill();
    EXPECT_EQ(ReapOrphans(10000), 1) << "the second instance should have died with the run, and come here";
    for (int port : {explorer, archivist, messages, collector}) EXPECT_FALSE(Listening(port)) << port;
    EXPECT_TRUE(Free(11434)) << "the embedding stand-in outlived the run";
}

}  // namespace
