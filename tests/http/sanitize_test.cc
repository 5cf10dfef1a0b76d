// The HTML sanitizer: what survives a policy, how text and attributes are
// written, which URLs are kept, and that every input ends.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using qo_test::InArena;
using qo_test::Str;
using qo_test::W;

namespace {

// The keys are the elements to keep and each array lists the attributes kept on that element. With
// b's empty array, <b class=x id=y> comes out as <b>; div is no key here, so <div>x</div> leaves
// only x. Tests that need other elements pass a policy of their own.
const char *const kPolicy = "{\"p\":[],\"a\":[\"href\",\"title\"],\"img\":[\"src\"],\"b\":[]}";

// Only a pointer from c_str() reaches W, so an html string with a NUL byte inside would be cut
// there. Null arguments are tested by calling qo_html_sanitize directly.
std::string Clean(const std::string &html, const char *policy = kPolicy) {
    return Str(qo_html_sanitize(W(html.c_str()), W(policy)));
}

// The whole output is compared, so out must include the closing tags that the sanitizer adds: the
// input <a title> expects <a title></a>.
struct Case {
    std::string in;
    std::string out;
};

// One input under different policies.
struct PolicyCase {
    const char *policy;
    const char *out;
};

class Sanitize : public InArena {
protected:
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the input is printed because the
    // two outputs alone would not tell which row failed.
    void Check(const std::vector<Case> &cases, const char *policy = kPolicy) {
        for (const auto &c : cases) EXPECT_EQ(Clean(c.in, policy), c.out) << "input: " << c.in;
    }
};

TEST_F(Sanitize, TagsTextAndAttributes) {
    // Text and attribute values are escaped differently. In text both kinds of quote become
    // references, while a value keeps its apostrophe and ampersand: a<b&amp;c'd is written
    // a&lt;b&amp;c'd. A < starts a tag only before a letter, so <3 and </ p> stay as escaped text,
    // but an unfinished tag such as ok<b is dropped from its < onward. <!--> does not close itself
    // as a comment and takes the rest of the input with it, whereas <!----> is complete.
    Check({
        {"<p onclick=\"x\">Hi</p>", "<p>Hi</p>"},
        {"<P>Hi</P>", "<p>Hi</p>"},
        {"<div>x</div>", "x"},
        {"<a href=\"javascript:alert(1)\" title=t>x</a>", "<a title=\"t\">x</a>"},
        {"<a href=\"java&#115;cript:alert(1)\">x</a>", "<a>x</a>"},
        {"<a HREF=\"HTTPS:x\">", "<a href=\"HTTPS:x\"></a>"},
        {"<a href=\"/p?q=1\">", "<a href=\"/p?q=1\"></a>"},
        {"<a href=\"#top\">", "<a href=\"#top\"></a>"},
        {"<a href=\" mailto:me\">", "<a href=\" mailto:me\"></a>"},
        {"<a href=\"data:x\">", "<a></a>"},
        {"<img src=x.png/>", "<img src=\"x.png\">"},
        {"</img>x</br>", "x"},
        {"<a title='say \"hi\"'>", "<a title=\"say &quot;hi&quot;\"></a>"},
        {"<a title=\"1>0\">", "<a title=\"1&gt;0\"></a>"},
        {"<a title=\"a<b&amp;c'd\">", "<a title=\"a&lt;b&amp;c'd\"></a>"},
        {"<a title>", "<a title></a>"},
        {"<a title=\"\">", "<a title=\"\"></a>"},
        {"<a title= >", "<a title=\"\"></a>"},
        {"<a href=\"\">", "<a href=\"\"></a>"},
        {"<a title = spaced>", "<a title=\"spaced\"></a>"},
        {"<a TITLE=Up>", "<a title=\"Up\"></a>"},
        {"<b class=x id=y>b</b>", "<b>b</b>"},
        {"<p>x</p foo=bar>", "<p>x</p>"},
        {"</p foo=bar>", ""},  // it closes nothing the output opened,
        {"<p/>", "<p></p>"},  // "/>" does not end a p in a browser,
        {"<a/title=x>", "<a title=\"x\"></a>"},
        {"a < b > c", "a &lt; b &gt; c"},
        {"'x' \"y\"", "&#39;x&#39; &quot;y&quot;"},
        {"&amp; &lt;b&gt; caf\xc3\xa9", "&amp; &lt;b&gt; caf\xc3\xa9"},
        {"</ p>", "&lt;/ p&gt;"},
        {"<3 <_x>", "&lt;3 &lt;_x&gt;"},
        {"a<", "a&lt;"},
        {"<!-- c -->x", "x"},
        {"<!---->x", "x"},
        {"<!-- a -- b -->x", "x"},
        {"<!DOCTYPE html>x", "x"},
        {"<![CDATA[x]]>y", "y"},
        {"<?xml v?>x", "x"},
        {"x<!-- open", "x"},
        {"x<!-->y", "x"},
        {"x<!", "x"},
        {"x<?", "x"},
        {"ok<b", "ok"},
        {"ok<a title=\"x>", "ok"},
    });
}

TEST_F(Sanitize, NullInputsAndPolicies) {
    EXPECT_EQ(Str(qo_html_sanitize(0, W(kPolicy))), "");
    // A null policy allows no element, yet the text is still kept and escaped.
    EXPECT_EQ(Str(qo_html_sanitize(W("<b>bold</b> 'q'"), 0)), "bold &#39;q&#39;");
    const PolicyCase cases[] = {
        {"{}", "bold"},
        {"[1]", "bold"},
        {"", "bold"},
        {"{\"b\":1,\"i\":[]}", "bold"},          // a key without an array hides the rest
        {"{\"i\":1,\"b\":[]}", "bold"},
        {"{\"b\":[\"x\"", "bold"},               // the array never closes
        {"{\"b\":[[\"]\"],\"x\"]}", "<b>bold</b>"},  // nested arrays and strings are skipped
        {" { \"B\" : [ ] } ", "<b>bold</b>"},
        {"{\"i\":[],\"b\":[]}", "<b>bold</b>"},
        {"{\"bb\":[]}", "bold"},
        {"{\"i\":[] ! \"b\":[]}", "<b>bold</b>"},  // bytes up to ',' pass between entries
        {"{\"i\":[]\f+\"b\":[]}", "<b>bold</b>"},
        {"{\"i\":[];\"b\":[]}", "bold"},         // any byte above ',' ends the object
        {"{\"i\":[]}\"b\":[]}", "bold"},
        {"{\"b\\u0000\":[]}", "bold"},
    };
    for (const auto &c : cases) EXPECT_EQ(Clean("<b>bold</b>", c.policy), c.out) << c.policy;
}

TEST_F(Sanitize, AttributeListsOfThePolicy) {
    // Attributes come out in the order of the input, not of the policy: listing class before id
    // still gives id first. Names match without regard to case but only as a whole, so neither i
    // nor idx allows id.
    const PolicyCase cases[] = {
        {"{\"p\":[\"id\"]}", "<p id=\"1\">"},
        {"{\"p\":[\"ID\",\"class\"]}", "<p id=\"1\" class=\"c\">"},
        {"{\"p\":[ \"class\" , \"id\" ]}", "<p id=\"1\" class=\"c\">"},
        {"{\"p\":[1,\"id\"]}", "<p>"},           // the first non-string ends the list
        {"{\"p\":[\"i\",\"idx\"]}", "<p>"},
        {"{\"p\":[]}", "<p>"},
    };
    // The input never closes its p, so the sanitizer adds </p> in each row; the table holds just
    // the opening tag.
    for (const auto &c : cases)
        EXPECT_EQ(Clean("<p id=1 class=c style=s>", c.policy), std::string(c.out) + "</p>") << c.policy;
}

TEST_F(Sanitize, SchemesThatHideJavascriptAreDropped) {
    // The scheme is judged after references are decoded and after tabs, line breaks and leading
    // control characters or spaces are ignored, so java&#9;script: counts as javascript:. Only
    // known schemes pass: httpx is dropped, an empty scheme is dropped, and https&#x2e;: decodes
    // to the scheme "https.", which is not https.
    const char *values[] = {
        "javascript:alert(1)",
        "javascript&#58alert(1)",
        "javascript&#x3A;alert(1)",
        "javascript&#X3a;alert(1)",
        "javascript&#0000058;alert(1)",
        "javascript&#x00003a;alert(1)",
        "javascript&colon;alert(1)",
        "java\tscript:alert(1)",
        "java\nscript:alert(1)",
        "java\rscript:alert(1)",
        "java&#9;script:alert(1)",
        "java&Tab;script:alert(1)",
        "java&NewLine;script:alert(1)",
        "\x01javascript:alert(1)",
        " \t\n javascript:alert(1)",
        "JaVaScRiPt:alert(1)",
        "&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)",
        "&#x6a;avascript:alert(1)",
        "vbscript:msgbox(1)",
        "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
        "DATA:,x",
        ":no-scheme",
        "httpx:x",
        "https&#x2e;:x",
    };
    for (const char *v : values) {
        // Each value is tried in both quote styles, since the way it is quoted must not change the
        // verdict. No value may contain a quote itself, or it would end the attribute early.
        std::string dq = std::string("<a href=\"") + v + "\">x</a>";
        std::string sq = std::string("<a href='") + v + "'>x</a>";
        EXPECT_EQ(Clean(dq), "<a>x</a>") << dq;
        EXPECT_EQ(Clean(sq), "<a>x</a>") << sq;
    }
    // The unquoted form stands outside the loop because some of the values contain spaces or tabs,
    // which would end an unquoted value.
    EXPECT_EQ(Clean("<a href=javascript:alert(1)>x</a>"), "<a>x</a>");
    EXPECT_EQ(Clean("<img src=javascript&colon;alert(1)>"), "<img>");
}

TEST_F(Sanitize, OrdinaryUrlsAreKeptAsWritten) {
    const char *values[] = {
        "mailto:me@example.com", "//host/x", "?q", "#top", "/p?q=1", "http://example.com/",
        "https://example.com/a?b=c#d", "HTTP://EXAMPLE.COM", "x.png", "a/b:c", "a?javascript:x",
        "ht&#116;p://example.com", "h&Tab;ttps://example.com", " \n https://example.com", "page&amp;x=1",
        "&lt;x", "caf\xc3\xa9.html",
    };
    for (const char *v : values) {
        std::string in = std::string("<a href=\"") + v + "\">x</a>";
        EXPECT_EQ(Clean(in), in) << in;
    }
}

TEST_F(Sanitize, EveryUrlAttributeIsSchemeChecked) {
    // The element x is made up; one entry that lists every attribute lets the loop below use the
    // same tag for all of them.
    const char *policy =
        "{\"x\":[\"href\",\"src\",\"action\",\"formaction\",\"xlink:href\",\"poster\",\"cite\",\"background\","
        "\"longdesc\",\"data\",\"codebase\",\"ping\",\"srcset\",\"title\",\"onclick\",\"style\"]}";
    const char *url_attrs[] = {"href",       "src",  "action",     "formaction", "xlink:href", "poster", "cite",
                               "background", "longdesc", "data", "codebase", "ping",       "srcset"};
    for (const char *a : url_attrs) {
        // A refused URL costs the element that attribute only, so <x> itself remains. The &colon;
        // makes sure that each attribute goes through the decoding check and not a plain
        // comparison.
        std::string bad = std::string("<x ") + a + "=\"javascript&colon;alert(1)\">";
        std::string good = std::string("<x ") + a + "=\"https://example.com/i.png\">";
        EXPECT_EQ(Clean(bad, policy), "<x></x>") << bad;
        EXPECT_EQ(Clean(good, policy), good + "</x>") << good;
    }
    // Listed attributes that carry no URL stay the policy's choice.
    Check({{"<x title=\"javascript:1\" onclick=\"go()\" style=\"color:red\">",
            "<x title=\"javascript:1\" onclick=\"go()\" style=\"color:red\"></x>"}},
          policy);
    // Lists of URLs: every one must pass.
    Check(
        {
            {"<x srcset=\"a.png 1x, b.png 2x\">", "<x srcset=\"a.png 1x, b.png 2x\"></x>"},
            {"<x srcset=\"a.png 480w,b.png 800w\">", "<x srcset=\"a.png 480w,b.png 800w\"></x>"},
            {"<x srcset=\"a.png 1x, javascript:alert(1) 2x\">", "<x></x>"},
            {"<x srcset=\"a.png,javascript:alert(1)\">", "<x></x>"},
            {"<x srcset=\"a.png 1x,&#32;javascript:alert(1) 2x\">", "<x></x>"},
            {"<x ping=\"https://e.com/p /rel\">", "<x ping=\"https://e.com/p /rel\"></x>"},
            {"<x ping=\"https://e.com/p javascript:alert(1)\">", "<x></x>"},
        },
        policy);
}

// The output closes every element it opens and no other, so it cannot change
// the page it is placed in: a stray closing tag is dropped, a closing tag
// first closes the elements opened inside its own, and whatever is still
// open is closed at the end, innermost first.
TEST_F(Sanitize, OutputClosesWhatItOpensAndNothingElse) {
    // script is listed on purpose: its row below still loses both the tags and the content. span
    // is left out, so its tags take no place among the open elements.
    const char *policy = "{\"a\":[\"href\"],\"b\":[],\"i\":[],\"div\":[],\"p\":[],\"br\":[],\"img\":[\"src\"],"
                         "\"h1\":[],\"my-el\":[],\"script\":[]}";
    // In <b>1<i>2<b>3</b>4</b>5 the first </b> closes the inner b. The second finds the outer b
    // beneath the open i, so </i></b> is written before the 5. In <b><i>x</b>y</i>z the </b> has
    // already closed the i, so the later </i> matches nothing and is dropped.
    Check(
        {
            {"<a href=\"https://x/\">Click", "<a href=\"https://x/\">Click</a>"},
            {"</div></div>", ""},
            {"x</div>y</p></b>", "xy"},
            {"<div><p><b>x", "<div><p><b>x</b></p></div>"},
            {"<b><i>x</b>y", "<b><i>x</i></b>y"},
            {"<b><i>x</b>y</i>z", "<b><i>x</i></b>yz"},
            {"<div><b>x</div>after", "<div><b>x</b></div>after"},
            {"<b>1<b>2</b>3", "<b>1<b>2</b>3</b>"},
            {"<b>1<i>2<b>3</b>4</b>5", "<b>1<i>2<b>3</b>4</i></b>5"},
            {"<B>x</b><b>y</B>", "<b>x</b><b>y</b>"},
            {"<p/>x", "<p>x</p>"},
            {"<H1>t</h1><my-el>x", "<h1>t</h1><my-el>x</my-el>"},
            // Void elements need no close, and theirs close nothing.
            {"<br><img src=x>x", "<br><img src=\"x\">x"},
            {"<b><br/>x</br></b>", "<b><br>x</b>"},
            // Elements the policy drops are not counted.
            {"<span><b>x</span></b>", "<b>x</b>"},
            {"<b>x<script>y</script>z", "<b>xz</b>"},
            {"</script><b>x", "<b>x</b>"},
            // The pass may end early; what it opened is still closed.
            {"<b>x<a href=\"open", "<b>x</b>"},
            {"<b>x<style>y", "<b>x</b>"},
            {"<div>x<!-- open", "<div>x</div>"},
            {"<b>ok<b", "<b>ok</b>"},
        },
        policy);
    // A name finds the first entry of the policy that allows it.
    Check({{"<B id=1>x</b>", "<b id=\"1\">x</b>"}}, "{\"b\":[\"id\"],\"B\":[]}");
}

// Balanced documents come back byte for byte: the closes above never touch a
// document whose every closing tag ends its innermost open element.
TEST_F(Sanitize, BalancedDocumentsComeBackUnchanged) {
    const char *policy = "{\"a\":[\"href\",\"title\"],\"b\":[],\"i\":[],\"div\":[\"id\"],\"p\":[],\"br\":[],"
                         "\"img\":[\"src\"]}";
    // These strings must already be in the form the sanitizer writes: lower-case names,
    // double-quoted values and no character that would be escaped. Otherwise the output would
    // differ from the input although the document is balanced.
    const char *const opens[] = {"<a href=\"/x?y=1\">", "<a title=\"t\">", "<b>", "<i>", "<div id=\"d\">", "<p>"};
    // Runs parallel to opens: names[k] closes opens[k], hence a appears twice. A new entry must go
    // into both arrays at the same index, and the 6 in rng() % 6 must grow with them.
    const char *const names[] = {"a", "a", "b", "i", "div", "p"};
    const char *const leaves[] = {"text", "<br>", "<img src=\"i.png\">", "&amp; more", " "};
    // The fixed seed yields the same 500 documents on every run, so a failure can be repeated.
    std::mt19937 rng(4104);
    for (int doc = 0; doc < 500; doc++) {
        std::string html;
        std::vector<const char *> open;
        for (int step = 0; step < 40; step++) {
            unsigned r = rng() % 3;
            // At most 12 elements are open at once. A draw of 0 at that depth, or of 1 with
            // nothing open, falls through to a leaf, so each of the 40 steps appends something.
            if (r == 0 && open.size() < 12) {
                unsigned k = rng() % 6;
                html += opens[k];
                open.push_back(names[k]);
            } else if (r == 1 && !open.empty()) {
                // Closing only the innermost element is what keeps the document balanced.
                html += std::string("</") + open.back() + ">";
                open.pop_back();
            } else {
                html += leaves[rng() % 5];
            }
        }
        // Whatever is still open is closed innermost first; left open, the sanitizer would add
        // these tags itself and the output would be longer than html.
        for (; !open.empty(); open.pop_back()) html += std::string("</") + open.back() + ">";
        // ASSERT_EQ ends the test at the first document that differs.
        ASSERT_EQ(Clean(html, policy), html);
    }
}

// Each of these must come back at all: the reader may never stand still.
TEST_F(Sanitize, EveryInputEnds) {
    // A > between quotes does not end a tag, even where the quote belongs to no value: <a b"c>d"e>
    // is one tag up to its last >. Repeated attributes are not merged, so both titles are written.
    // In <<<<a>>>> the first three < become text, the fourth opens the a, and the three spare >
    // are escaped inside it.
    Check({
        {"<a b\"c>d\"e>", "<a></a>"},
        {"<a =x>y", "<a>y</a>"},
        {"<a \"\">y", "<a>y</a>"},
        {"<a / / / title=t />y", "<a title=\"t\">y</a>"},
        {"<a ==title>y", "<a>y</a>"},
        {"<a '>'>y", "<a>y</a>"},
        {"<a title=\"x\"title=\"y\">", "<a title=\"x\" title=\"y\"></a>"},
        {"<a title='unclosed>", ""},
        {"<<<<a>>>>", "&lt;&lt;&lt;<a>&gt;&gt;&gt;</a>"},
        {"<", "&lt;"},
        {"</", "&lt;/"},
        {"</a", ""},
        {"<a", ""},
        {"<!--", ""},
        {"<!", ""},
        {"<?", ""},
        {"<script", ""},
        {"<script>", ""},
        {"<script></script", ""},
        {"<script></", ""},
    });
    std::string many(20000, '<');
    // No < here is followed by a letter, so each becomes the four characters &lt;, 80000 in all.
    EXPECT_EQ(Clean(many).size(), 20000u * 4);
    std::string attrs = "<a";
    // Each round adds a closed pair of quotes around =, which gives no allowed attribute. As the
    // quotes balance, the final > lies outside them and ends the tag.
    for (int i = 0; i < 5000; i++) attrs += " \"=\"/";
    EXPECT_EQ(Clean(attrs + ">ok"), "<a>ok</a>");
}

TEST_F(Sanitize, DangerousContainersGoWithTheirContent) {
    // Script content does not nest: in <script><script>x</script>y</script>z the first </script>
    // ends it, y is text again and the second is a stray. The end tag needs the full name, so
    // </styles> does not end a style, and an element that never closes takes the rest of the
    // input. The end of noscript counts even inside a quoted title, so the img after it is read as
    // a tag of its own, loses onerror, and the leftover "> becomes escaped text. embed and source
    // have no content, so only their tags go.
    Check({
        {"<script>alert(1)</script>ok", "ok"},
        {"<SCRIPT>a</Script>b", "b"},
        {"<ScRiPt>x</sCrIpT>ok", "ok"},
        {"<script><script>x</script>y</script>z", "yz"},
        {"<script x=\"</script>\">y</script>z", "z"},
        {"<script >x</script >ok", "ok"},
        {"a<script>b</script", "a"},
        {"<script>never closed", ""},
        {"a<style>b</p>c", "a"},
        {"<style>a</styles>b</style>c", "c"},
        {"<svg><script>x</script></svg>ok", "ok"},
        {"<SVG><MATH>x</MATH></SVG>y", "y"},
        {"<svg/>ok", "ok"},
        {"<math><mi>x</mi></math>", ""},
        {"<template><p>x</p></template>y", "y"},
        {"<iframe src=x></iframe>ok", "ok"},
        {"<object data=x><embed src=y></object>ok", "ok"},
        {"<embed src=x>ok", "ok"},
        {"<source><p>x</p>", "<p>x</p>"},
        {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
         "<img src=\"x\">&quot;&gt;"},
        {"<scripts>x</scripts>", "x"},
        {"</script>x", "x"},
    });
    // A policy cannot let them through.
    Check({{"<script>x</script><style>y</style><p>z</p>", "<p>z</p>"}},
          "{\"script\":[],\"style\":[\"type\"],\"p\":[]}");
}

}  // namespace
