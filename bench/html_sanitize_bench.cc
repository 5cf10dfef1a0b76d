// Sanitizing a 1 MiB HTML document built from repeated everyday markup, and
// 1 MiB of hostile nesting (every element left open, then closing tags of
// elements that are not open), whose bytes per second should stay of the
// same order as the everyday document's.
//
//   build/bench/html_sanitize_bench
#include <benchmark/benchmark.h>

#include <string>

#include "qo_runtime.h"

// Measures qo_html_sanitize on 1 MiB of markup under one fixed policy. The policy is JSON that
// maps each tag name to a list of attribute names, and the document is kChunk repeated up to the
// size. The chunk mixes listed tags and attributes with ones the policy does not name, such as
// script, form, style and onclick, and has a javascript: link in a listed attribute, so the input
// is not all of one kind.
static const char kPolicy[] =
    "{\"p\":[\"class\"],\"a\":[\"href\",\"title\",\"rel\"],\"img\":[\"src\",\"alt\",\"width\",\"height\",\"srcset\"],"
    "\"h1\":[],\"h2\":[\"id\"],\"ul\":[],\"li\":[],\"em\":[],\"strong\":[],\"code\":[],\"pre\":[],\"blockquote\":"
    "[\"cite\"],\"br\":[],\"span\":[\"class\"],\"div\":[\"class\",\"id\"]}";

// One post of a typical blog page: navigation, an article with links,
// images, a list, code, a comment, a tracking script and an inline style.
static const char kChunk[] =
    "<div class=\"post\" id=\"post-1\" data-track=\"x\">\n"
    "<!-- rendered by the CMS -->\n"
    "<h2 id=\"intro\" style=\"color:#333\">Getting started with the &quot;new&quot; API</h2>\n"
    "<p class=\"lead\">Posted by <a href=\"/authors/ana\" title=\"Ana's posts\" rel=\"author\">Ana</a> on "
    "<span class=\"date\">12 March</span> &middot; <a href=\"https://example.com/feed.xml\">RSS</a></p>\n"
    "<p>The <em>quick</em> start guide covers <strong>installation</strong>, configuration &amp; the first "
    "request. See <a href=\"https://docs.example.com/start?lang=en&amp;v=2#install\" onclick=\"track('docs')\">"
    "the docs</a> or mail <a href=\"mailto:help@example.com\">help@example.com</a>.</p>\n"
    "<img src=\"/img/diagram.png\" srcset=\"/img/diagram.png 1x, /img/diagram@2x.png 2x\" alt=\"Flow diagram\" "
    "width=\"640\" height=\"360\" loading=\"lazy\">\n"
    "<ul><li>Fast: under 5 ms per call</li><li>Safe: inputs are checked</li><li>Small: one file</li></ul>\n"
    "<pre><code>curl -s https://api.example.com/v1/items | jq '.[0]'</code></pre>\n"
    "<blockquote cite=\"https://example.org/quote\">Simple things should be simple, complex things should be "
    "possible.</blockquote>\n"
    "<script>window.dataLayer = window.dataLayer || []; dataLayer.push({'event': 'view'});</script>\n"
    "<form action=\"/subscribe\"><input name=\"email\"><button>Subscribe</button></form>\n"
    "<p>Questions? <a href=\"javascript:openChat()\">Chat with us</a> &mdash; we answer within a day.<br>"
    "Thanks for reading!</p>\n"
    "</div>\n";

static void Sanitize(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) {
        qo_request_start();
        qo_value r = qo_html_sanitize((qo_value)(uintptr_t)doc.c_str(), (qo_value)(uintptr_t)kPolicy);
        benchmark::DoNotOptimize(r);
        qo_request_end();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

static void BM_Sanitize1MiB(benchmark::State &state) {
    std::string doc;
    while (doc.size() < (1u << 20)) doc += kChunk;
    doc.resize(1u << 20);
    Sanitize(state, doc);
}
BENCHMARK(BM_Sanitize1MiB)->Unit(benchmark::kMillisecond);

static void BM_SanitizeHostileNesting1MiB(benchmark::State &state) {
    std::string doc;
    while (doc.size() < (1u << 19)) doc += "<div><span>";
    while (doc.size() < (1u << 20)) doc += "</p></li>";
    Sanitize(state, doc);
}
BENCHMARK(BM_SanitizeHostileNesting1MiB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
