/*
 * Exercises the bridge between the embedded page and the native shell. judge_page_message decides
 * whether a posted text becomes a call to run, a failure answered by id, or a drop with a log
 * line; a message from any other page is dropped even when well-formed. route_of maps a call name
 * to a command or a facility action, and deliver_call hands the call to a registered facility, the
 * shell services or the command handler, answering it exactly once. The scripts that settle calls
 * and emit events are checked as text, and the page-side script is run under node.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "shell/window/bridge.hpp"
#include "shell/window/webview.hpp"
#include "support/test_support.hpp"

namespace vls::window {
namespace {

using nlohmann::json;

// The id becomes an unsigned number and args is kept as parsed; a missing args key yields an empty
// object, not null.
TEST(BridgeMessage, ParsesWhatThePagePosts) {
    auto m = parse_bridge_message(R"({"id":7,"cmd":"probe_video","args":{"video":"/a b.mp4"}})");
    ASSERT_TRUE(m) << m.message();
    EXPECT_EQ(m->id, 7u);
    EXPECT_EQ(m->cmd, "probe_video");
    EXPECT_EQ(m->args, json({{"video", "/a b.mp4"}}));

    auto no_args = parse_bridge_message(R"({"id":1,"cmd":"cancel_scan"})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->args, json::object());

    // Arguments are passed on as sent; refusing them is the command's job.
    auto odd_args = parse_bridge_message(R"({"id":2,"cmd":"x","args":[1]})");
    ASSERT_TRUE(odd_args);
    EXPECT_EQ(odd_args->args, json::array({1}));
}

TEST(BridgeMessage, RefusesMalformedMessages) {
    // Each case lacks one requirement: valid JSON, an object at the top, an id that is a
    // non-negative integer, or a string cmd. A negative, fractional or quoted id is refused just
    // as a missing one is.
    const char* cases[] = {
        "", "not json", "[1,2]", R"({"cmd":"x"})", R"({"id":-1,"cmd":"x"})", R"({"id":1.5,"cmd":"x"})",
        R"({"id":"1","cmd":"x"})", R"({"id":1})", R"({"id":1,"cmd":5})",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_bridge_message(text)) << text;
}

// Only the app scheme on host localhost, with no port or user info, counts; the match ignores case
// and allows a path, query or fragment to follow. Look-alike hosts such as localhost as a prefix
// or inside user info, a port, a single slash after the scheme, other schemes and the empty string
// are all refused.
TEST(BridgeOrigin, OnlyTheEmbeddedInterfaceCounts) {
    struct Case {
        const char* uri;
        bool embedded;
    };
    const Case cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost/", true},
        {"app://localhost", true},
        {"APP://LocalHost/index.html#scan", true},
        {"app://localhost?x=1", true},
        {"app://localhost.evil.example/index.html", false},
        {"app://localhost@evil.example/index.html", false},
        {"app://evil@localhost/index.html", false},
        {"app://localhost:8080/index.html", false},
        {"app://other/index.html", false},
        {"app:/localhost/index.html", false},
        {"http://localhost/index.html", false},
        {"https://example.com/", false},
        {"file:///home/me/Desktop/VorlaneStudio/_proxy.mp4", false},
        {"stream://localhost/%2Fetc%2Fpasswd", false},
        {"about:blank", false},
        {"data:text/html,<p>x</p>", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_embedded_page(c.uri), c.embedded) << c.uri;
}

TEST(BridgeNavigation, MainFrameShowsOnlyTheInterface) {
    using N = Navigation;
    struct Case {
        const char* uri;
        bool new_window, held_link;
        N expected;
    };
    // With new_window or held_link set, web, mail and phone links go to the system's handler, but
    // file, app and javascript URIs are refused even then. With neither flag set, only the
    // interface loads.
    const Case cases[] = {
        {"app://localhost/index.html", false, false, N::load},
        {"app://localhost/index.html#review", false, false, N::load},
        // A link, a script or a dropped file or URL never replaces the interface.
        {"https://example.com/", false, false, N::refuse},
        {"http://127.0.0.1:41234/token/%2Fhome%2Fme%2Fa.mp4", false, false, N::refuse},
        {"file:///home/me/Videos/match.mp4", false, false, N::refuse},
        {"stream://localhost/%2Fhome%2Fme%2Fa.mp4", false, false, N::refuse},
        {"data:text/html,<script>1</script>", false, false, N::refuse},
        {"mailto:me@example.com", false, false, N::refuse},
        // Links meant for another window go to the system's handler, when it has one.
        {"https://example.com/", true, false, N::open_externally},
        {"HTTP://example.com/", false, true, N::open_externally},
        {"mailto:me@example.com", true, false, N::open_externally},
        {"tel:+123", false, true, N::open_externally},
        {"file:///etc/passwd", true, false, N::refuse},
        {"app://localhost/index.html", true, false, N::refuse},
        {"javascript:alert(1)", false, true, N::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_navigation(c.uri, c.new_window, c.held_link), c.expected)
            << c.uri << " new window " << c.new_window << " held " << c.held_link;
    }
}

TEST(BridgeMessage, JudgedByTheSendingPageAndAnsweredWhenItNamesACall) {
    using K = PageMessageVerdict::Kind;
    const char* page = "app://localhost/index.html";
    struct Case {
        const char* page;
        std::string text;
        K kind;
        std::uint64_t id;
        const char* text_has;
    };
    // Arguments nested 126 deep: within the page's own JSON, beyond the reader's bound.
    const std::string deep = R"({"id":12,"cmd":"save_project","args":{"json":)" + std::string(126, '[') +
                             std::string(126, ']') + "}}";
    // A run verdict carries the parsed call. An answer_failure carries only the id to settle with
    // the error text. A drop has nothing to answer, and its text is a log line that starts with
    // "refused" for a foreign page and "ignored" for an unanswerable message.
    const Case cases[] = {
        {page, R"({"id":4,"cmd":"prepare_workspace","args":{}})", K::run, 4, ""},
        // Another page never reaches a command, however well-formed its call.
        {"https://example.com/", R"({"id":4,"cmd":"save_project","args":{}})", K::drop, 0,
         "refused a page message from https://example.com/"},
        {"file:///tmp/x.html", R"({"id":4,"cmd":"prepare_workspace"})", K::drop, 0, "file:///tmp/x.html"},
        {"", R"({"id":4,"cmd":"prepare_workspace"})", K::drop, 0, "refused a page message"},
        // A call the page waits on is answered even when it cannot run.
        {page, R"({"id":9,"cmd":5})", K::answer_failure, 9, "bridge message has no command name"},
        {page, R"({"id":10})", K::answer_failure, 10, "bridge message has no command name"},
        // Unreadable for the strict reader, yet it names the call the page waits on.
        {page, R"({"id":11,"cmd":"save_project","args":{"dir":"/w","json":"\ud800"}})", K::answer_failure, 11,
         "bridge message is not JSON"},
        {page, deep, K::answer_failure, 12, "bridge message is not JSON: recursion limit exceeded"},
        {page, R"( {"cmd":"x\"}{,","args":{"a":[{"b":"\udfff"}]}, "id" : 13 })", K::answer_failure, 13,
         "bridge message is not JSON"},
        {page, R"({"args":["\ud800"],"id":14,"cmd":"x"})", K::answer_failure, 14, "bridge message is not JSON"},
        // No readable id even so: nothing to answer.
        {page, R"({"args":["\ud800"],"cmd":"x"})", K::drop, 0, "ignored a page message: bridge message is not JSON"},
        {page, R"({"id":-1,"args":["\ud800"]})", K::drop, 0, "ignored a page message"},
        {page, R"({"id":1.5,"args":["\ud800"]})", K::drop, 0, "ignored a page message"},
        {page, R"({"id":99999999999999999999,"args":["\ud800"]})", K::drop, 0, "ignored a page message"},
        {page, R"({"args":{"id":15},"x":"\ud800"})", K::drop, 0, "ignored a page message"},
        {page, R"({"id":16,"args":["\ud800"])", K::answer_failure, 16, "bridge message is not JSON"},
        // Nothing names a call: nothing can be answered.
        {page, "not json", K::drop, 0, "ignored a page message: bridge message is not JSON"},
        {page, R"({"cmd":"x"})", K::drop, 0, "ignored a page message: bridge message has no call id"},
        {page, R"({"id":-3,"cmd":"x"})", K::drop, 0, "no call id"},
        {page, "[1]", K::drop, 0, "not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " " + c.text.substr(0, 200));
        // Even when the strict reader refuses the text, a top-level integer id within uint64 range
        // is recovered. 99999999999999999999 overflows, and an id nested under args is not the
        // call's, so both of those are dropped.
        const PageMessageVerdict v = judge_page_message(c.page, c.text);
        EXPECT_EQ(v.kind, c.kind);
        // Only the fields of the chosen kind are checked: call for run, id for answer_failure.
        if (c.kind == K::run) {
            EXPECT_EQ(v.call.id, c.id);
            EXPECT_EQ(v.call.cmd, "prepare_workspace");
        }
        if (c.kind == K::answer_failure) {
            EXPECT_EQ(v.id, c.id);
        }
        // text_has is matched as a substring of v.text, so the same field checks a drop's log line
        // and an answer_failure's error.
        EXPECT_NE(v.text.find(c.text_has), std::string::npos) << v.text;
    }
}

// A refused call is answered with a bounded quote of what the reader
// stopped in, however long the message and wherever the quote stands in the
// reader's text: the call id is still found, the text says where the cut is,
// and the script that settles the call stays small.
TEST(BridgeMessage, ARefusedLongMessageIsAnsweredWithABoundedQuote) {
    using K = PageMessageVerdict::Kind;
    // call ends just where the value of the json argument begins, so each case appends a value
    // that breaks the reader at a known offset; head opens that value as a string.
    const std::string call = R"({"id":21,"cmd":"save_project","args":{"dir":"/w","json":)";
    const std::string head = call + "\"";
    // 10u << 20 is 10 MiB (10 × 1,048,576 = 10,485,760 bytes); likewise 60u << 20 and 2u << 20 are
    // 60 and 2 MiB.
    const std::string ten_mib(10u << 20, 'a');
    const std::string digits(10u << 20, '9');
    struct Case {
        std::string what;
        std::string text;
        std::string column;  // where the reader stopped, as the answer says
    };
    // An empty column skips the position check. For the literal case the column is head.size() +
    // 10 MiB + 3: after the closing quote and the comma, k is the third byte, reported as a
    // 1-based column.
    const std::vector<Case> cases = {
        {"60 MB and a lone surrogate", head + std::string(60u << 20, 'a') + R"(\ud800"}})", ""},
        {"2 MB and an ill-formed byte", head + std::string(2u << 20, 'a') + "\xc3(" + R"("}})", ""},
        {"2 MB of two-byte letters and no end", head + [] {
             // 1 << 20 repetitions of a two-byte letter give 2 MiB with no closing quote, so any
             // cut in the quote has to fall between whole letters.
             std::string letters;
             for (int i = 0; i < 1 << 20; ++i) letters += "\xc3\xa9";
             return letters;
         }(), ""},
        {"10 MiB and a literal where a key belongs", head + ten_mib + R"(",k}})",
         std::to_string(head.size() + ten_mib.size() + 3)},
        {"10 MiB and junk after the message", head + ten_mib + R"("}} k)",
         std::to_string(head.size() + ten_mib.size() + 5)},
        {"10 MiB and junk before a later string that breaks off",
         head + ten_mib + R"("k,"z":")" + std::string(300, 'y'), std::to_string(head.size() + ten_mib.size() + 2)},
        {"10 MiB of digits", call + digits + "}}", std::to_string(call.size() + digits.size())},
        {"an exponent of 10 MiB digits", call + "1e" + digits + "}}", std::to_string(call.size() + 2 + digits.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case must still give answer_failure for id 21, however far into the text the
        // failure lies.
        const PageMessageVerdict v = judge_page_message("app://localhost/index.html", c.text);
        EXPECT_EQ(v.kind, K::answer_failure);
        EXPECT_EQ(v.id, 21u);
        EXPECT_TRUE(v.text.starts_with("bridge message is not JSON: ")) << v.text.substr(0, 300);
        // The error stays under 512 bytes whatever the message length, so a 60 MiB message never
        // becomes a 60 MiB reply.
        EXPECT_LT(v.text.size(), 512u) << v.text.substr(0, 300);
        EXPECT_NE(v.text.find("\xe2\x80\xa6"), std::string::npos) << "the cut is marked: " << v.text.substr(0, 600);
        // The part before the cut marker must be valid UTF-8, which the two-byte letter and
        // ill-formed byte cases put to the test.
        EXPECT_TRUE(is_valid_utf8(v.text.substr(0, v.text.find("\xe2\x80\xa6")))) << "cut between letters";
        // The position is kept at the very end of the text, so the cut in the quote never drops
        // it.
        if (!c.column.empty()) EXPECT_TRUE(v.text.ends_with(" at line 1 column " + c.column)) << v.text;
        // The error text goes into settle_script as a JSON string, after the id and false for a
        // failure, and the whole script stays under 600 bytes.
        const std::string script = settle_script(v.id, Reply::failure(v.text));
        EXPECT_TRUE(script.starts_with("window.__VLS_BRIDGE__.settle(21, false, \"bridge message is not JSON: "))
            << script.substr(0, 300);
        EXPECT_LT(script.size(), 600u);
    }
}

TEST(BridgeScripts, SettleAndEmit) {
    // settle_script passes a success's JSON text through as given and writes a failure's message
    // as a JSON string. Reply::null() settles as true with null, and emit_script quotes the event
    // name and passes the payload text as given.
    EXPECT_EQ(settle_script(3, Reply::success("\"/home/me/Desktop/VorlaneStudio\"")),
              "window.__VLS_BRIDGE__.settle(3, true, \"/home/me/Desktop/VorlaneStudio\");");
    EXPECT_EQ(settle_script(4, Reply::failure("Command nope not found")),
              "window.__VLS_BRIDGE__.settle(4, false, \"Command nope not found\");");
    EXPECT_EQ(settle_script(5, Reply::null()), "window.__VLS_BRIDGE__.settle(5, true, null);");
    EXPECT_EQ(emit_script("proxy-progress", R"({"pct":12.5})"),
              R"(window.__VLS_BRIDGE__.emit("proxy-progress", {"pct":12.5});)");
    // An event name cannot break out of its string.
    EXPECT_EQ(emit_script("a\");x(\"", "null"), R"(window.__VLS_BRIDGE__.emit("a\");x(\"", null);)");
}

TEST(BridgeRouting, PluginNamesVersusCommands) {
    struct Case {
        const char* name;
        Route route;
    };
    // Only the exact lower-case plugin: prefix with a known facility and action gives a facility
    // route. Names without that prefix, unknown ones included, go to command so the dispatcher
    // answers them, while an unknown action, a trailing space or a camel-case form gives
    // unknown_facility.
    const Case cases[] = {
        {"prepare_workspace", Route::command},
        {"probe_video", Route::command},
        {"no_such_command", Route::command},  // the dispatcher decides
        {"Plugin:dialog|open", Route::command},
        {"plugin:dialog|open", Route::dialog_open},
        {"plugin:dialog|save", Route::dialog_save},
        {"plugin:dialog|confirm", Route::dialog_confirm},
        {"plugin:dialog|message", Route::dialog_message},
        {"plugin:opener|reveal_item_in_dir", Route::reveal_item_in_dir},
        {"plugin:dialog|ask", Route::unknown_facility},
        {"plugin:dialog|open ", Route::unknown_facility},
        {"plugin:updater|check", Route::updater_check},
        {"plugin:updater|download", Route::updater_download},
        {"plugin:updater|install", Route::updater_install},
        {"plugin:updater|download_and_install", Route::updater_download_and_install},
        {"plugin:updater|downloadAndInstall", Route::unknown_facility},
        {"plugin:updater|relaunch", Route::unknown_facility},
        {"plugin:opener|open_url", Route::unknown_facility},
        {"plugin:", Route::unknown_facility},
    };
    for (const auto& c : cases) EXPECT_EQ(route_of(c.name), c.route) << c.name;
}

TEST(BridgeOptions, DialogArguments) {
    // Unknown keys such as state are accepted, and directory stays false when absent; the save
    // reader below treats a null title as empty.
    auto open = read_open_options(json::parse(
        R"({"title":"Pick","filters":[{"name":"Video","extensions":["mp4","MKV"]}],"multiple":false,"state":1})"));
    ASSERT_TRUE(open) << open.message();
    EXPECT_EQ(open->title, "Pick");
    ASSERT_EQ(open->filters.size(), 1u);
    EXPECT_EQ(open->filters[0].name, "Video");
    EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"mp4", "MKV"}));
    EXPECT_FALSE(open->multiple);
    EXPECT_FALSE(open->directory);

    auto bare = read_open_options(json::object());
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->filters.empty());

    auto save = read_save_options(json::parse(R"({"defaultPath":"/x/montage.mp4","title":null})"));
    ASSERT_TRUE(save);
    EXPECT_EQ(save->default_path, "/x/montage.mp4");
    EXPECT_EQ(save->title, "");

    struct Refusal {
        const char* args;
        std::string starts;
    };
    // Each refusal names the offending key and the command in a fixed prefix; the text after that
    // prefix is not checked.
    const Refusal refusals[] = {
        {R"({"title":5})", "invalid args `title` for command `plugin:dialog|open`: "},
        {R"({"filters":{}})", "invalid args `filters` for command `plugin:dialog|open`: "},
        {R"({"filters":[{"extensions":["mp4"]}]})", "invalid args `filters` for command `plugin:dialog|open`: "},
        {R"({"filters":[{"name":"V","extensions":[4]}]})", "invalid args `filters` for command `plugin:dialog|open`: "},
        {R"({"multiple":"yes"})", "invalid args `multiple` for command `plugin:dialog|open`: "},
    };
    for (const auto& r : refusals) {
        auto result = read_open_options(json::parse(r.args));
        ASSERT_FALSE(result) << r.args;
        EXPECT_EQ(result.message().substr(0, r.starts.size()), r.starts) << result.message();
    }

    // A confirm needs a message. The command name passed in appears twice in the error: once in
    // the prefix and once in the missing-key detail.
    auto confirm = read_message_options("plugin:dialog|confirm", json::object());
    ASSERT_FALSE(confirm);
    EXPECT_EQ(confirm.message(),
              "invalid args `message` for command `plugin:dialog|confirm`: command plugin:dialog|confirm missing "
              "required key message");
    auto reveal = read_reveal_path(json({{"path", "/a/b.mp4"}}));
    ASSERT_TRUE(reveal);
    EXPECT_EQ(*reveal, "/a/b.mp4");
}

TEST(BridgeOptions, ExtensionPatterns) {
    struct Case {
        const char* ext;
        const char* pattern;
    };
    // Each letter becomes a bracketed lower and upper case pair, while digits and dots are kept
    // and * alone stays a wildcard. A [ is bracketed so it matches itself: "a[b" gives
    // *.[aA][[][bB].
    const Case cases[] = {
        {"mp4", "*.[mM][pP]4"}, {"PNG", "*.[pP][nN][gG]"}, {"*", "*"}, {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
        {"a[b", "*.[aA][[][bB]"},
    };
    for (const auto& c : cases) EXPECT_EQ(extension_pattern(c.ext), c.pattern) << c.ext;
}

TEST(BridgeRouting, LinksThatOpenOutside) {
    struct Case {
        const char* uri;
        bool outside;
    };
    // http, https, mailto and tel open outside, with the scheme matched regardless of case. httpsx
    // and a string without a scheme do not.
    const Case cases[] = {
        {"https://example.com/x", true}, {"HTTP://example.com", true}, {"mailto:me@example.com", true},
        {"tel:+123", true},              {"app://localhost/index.html", false}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},  {"stream://localhost/x", false},       {"httpsx://a", false},
        {"no-scheme", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opens_externally(c.uri), c.outside) << c.uri;
}

// Records what reached the native services, answering each with a fixed value.
class FakeServices : public ShellServices {
public:
    // Lets each case check which service a call reached and with which argument.
    std::vector<std::string> seen;
    void open_dialog(const OpenDialogOptions& o, Responder r) override {
        seen.push_back("open " + o.title);
        r(Reply::success("\"/picked.mp4\""));
    }
    void save_dialog(const SaveDialogOptions& o, Responder r) override {
        seen.push_back("save " + o.default_path);
        r(Reply::null());
    }
    void confirm_dialog(const MessageOptions& o, Responder r) override {
        seen.push_back("confirm " + o.message);
        r(Reply::success("true"));
    }
    void message_dialog(const MessageOptions& o, Responder r) override {
        seen.push_back("message " + o.message);
        r(Reply::null());
    }
    void reveal_item_in_dir(const std::string& path, Responder r) override {
        seen.push_back("reveal " + path);
        r(Reply::null());
    }
};

TEST(BridgeRouting, DeliverCallReachesTheRightOwner) {
    struct Case {
        std::string name;
        json args;
        std::vector<Facility> facilities;
        std::string answer;   // "ok json" / "err json"
        std::string reached;  // what the services, the updater or the commands saw
    };
    const std::vector<Facility> both = {Facility::opener, Facility::dialog};
    const std::vector<Facility> all = {Facility::opener, Facility::dialog, Facility::updater};
    // answer is the single reply, written as "ok " or "err " plus its JSON text. reached is the
    // first thing any owner saw; it is empty when the call was refused before any owner ran, as
    // with a confirm that has no message.
    const std::vector<Case> cases = {
        {"prepare_workspace", json::object(), both, "ok \"from command\"", "command prepare_workspace"},
        {"unknown_cmd", json::object(), both, "err \"Command unknown_cmd not found\"", "command unknown_cmd"},
        {"plugin:dialog|open", {{"title", "T"}}, both, "ok \"/picked.mp4\"", "open T"},
        {"plugin:dialog|save", {{"defaultPath", "/d.mp4"}}, both, "ok null", "save /d.mp4"},
        {"plugin:dialog|confirm", {{"message", "Sure?"}}, both, "ok true", "confirm Sure?"},
        {"plugin:dialog|message", {{"message", "Hi"}}, both, "ok null", "message Hi"},
        {"plugin:opener|reveal_item_in_dir", {{"path", "/v.mp4"}}, both, "ok null", "reveal /v.mp4"},
        {"plugin:dialog|confirm", json::object(), both,
         "err \"invalid args `message` for command `plugin:dialog|confirm`: command plugin:dialog|confirm missing "
         "required key message\"",
         ""},
        {"plugin:dialog|ask", json::object(), both, "err \"Command plugin:dialog|ask not found\"", ""},
        {"plugin:updater|check", json::object(), both, "err \"Command plugin:updater|check not found\"", ""},
        {"plugin:updater|check", json::object(), all, "ok \"updater\"", "updater 0"},
        {"plugin:updater|download_and_install", json::object(), all, "ok \"updater\"", "updater 3"},
        {"plugin:updater|relaunch", json::object(), all, "err \"Command plugin:updater|relaunch not found\"", ""},
        {"plugin:dialog|confirm", {{"message", "Sure?"}}, {Facility::dialog, Facility::updater}, "ok true",
         "confirm Sure?"},
        // A facility that was never registered has no commands.
        {"plugin:dialog|open", json::object(), {Facility::opener}, "err \"Command plugin:dialog|open not found\"", ""},
        {"plugin:opener|reveal_item_in_dir", {{"path", "/v.mp4"}}, {Facility::dialog},
         "err \"Command plugin:opener|reveal_item_in_dir not found\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices services;
        std::vector<std::string> commands_seen;
        CommandHandler commands = [&](PageCall call) {
            commands_seen.push_back("command " + call.name);
            if (call.name != "prepare_workspace") return false;
            call.respond(Reply::success("\"from command\""));
            return true;
        };
        std::vector<std::string> updater_seen;
        std::vector<FacilityEntry> facilities;
        // Only the updater gets a handler here. The opener and dialog entries stay empty, and the
        // cases show their routes ending up at FakeServices, provided the facility was registered.
        for (Facility f : c.facilities) {
            FacilityHandler handler;
            if (f == Facility::updater)
                handler = [&](Route route, const json&, Responder r) {
                    // The route minus updater_check gives the action's index: check is 0 and
                    // download_and_install is 3, as the expected strings show.
                    updater_seen.push_back("updater " +
                                           std::to_string(static_cast<int>(route) -
                                                          static_cast<int>(Route::updater_check)));
                    r(Reply::success("\"updater\""));
                };
            facilities.push_back({f, handler});
        }
        std::vector<std::string> answers;
        Responder respond = [&](const Reply& r) { answers.push_back((r.ok ? "ok " : "err ") + r.json); };
        deliver_call(PageCall{c.name, c.args, respond}, facilities, services, commands);
        // Every case, refused or not, must produce one answer, and at most one owner may see the
        // call.
        ASSERT_EQ(answers.size(), 1u) << "answered exactly once";
        EXPECT_EQ(answers[0], c.answer);
        std::vector<std::string> reached = services.seen;
        reached.insert(reached.end(), commands_seen.begin(), commands_seen.end());
        reached.insert(reached.end(), updater_seen.begin(), updater_seen.end());
        EXPECT_EQ(reached.empty() ? std::string() : reached[0], c.reached);
        EXPECT_LE(reached.size(), 1u);
    }
}

// The page-side script, run under node with a stand-in for the web view's
// message handler.
TEST(BridgeScripts, PageObjectBehaves) {
    // The test is skipped when node cannot be found through the shell.
    if (test::run_program({"/bin/sh", "-c", "command -v node >/dev/null"}) != 0) GTEST_SKIP() << "node not installed";
    test::ScratchDir scratch("vls-bridge-js");
    // bridge_script sits between a prelude that stubs window.webkit.messageHandlers.vls to collect
    // posted text and an async block that prints its findings as one JSON line.
    const std::string harness = std::string(R"js(
globalThis.window = globalThis;
const posted = [];
window.webkit = { messageHandlers: { vls: { postMessage: (t) => posted.push(t) } } };
)js") + bridge_script("http://127.0.0.1:5/tok/") + R"js(
(async () => {
  const out = {};
  const b = window.__VLS_BRIDGE__;
  const p1 = b.invoke("prepare_workspace");
  const p2 = b.invoke("probe_video", { video: "/a b.mp4" });
  const p3 = b.invoke("nope", null);
  out.posted = posted.map((t) => JSON.parse(t));
  b.settle(2, true, { duration: 1.5 });
  b.settle(1, true, "/w");
  b.settle(3, false, "Command nope not found");
  b.settle(3, true, "late");  // a second answer is ignored
  out.p1 = await p1;
  out.p2 = await p2;
  out.p3 = await p3.then(() => "resolved", (e) => "rejected " + e);
  const got = [];
  const un1 = await b.listen("detect-progress", (p) => got.push("a" + p.n));
  await b.listen("detect-progress", (p) => got.push("b" + p.n));
  await b.listen("other", (p) => got.push("o"));
  b.emit("detect-progress", { n: 1 });
  un1();
  un1();
  b.emit("detect-progress", { n: 2 });
  b.emit("unheard", {});
  out.events = got;
  out.stream = b.convertFileSrc("C:\\Users\\me/Desktop/VorlaneStudio/_proxy.mp4", "stream");
  out.asset = b.convertFileSrc("/home/me/x (1).png", "asset");
  window.__VLS_BRIDGE__ = null;
  out.replaced = window.__VLS_BRIDGE__ === b;
  console.log(JSON.stringify(out));
})();
)js";
    const std::string path = scratch.file("harness.js");
    test::write_file(path, harness);
    std::string out;
    // A non-zero exit shows node's output; otherwise that output is the single JSON line parsed
    // below.
    ASSERT_EQ(test::run_program({"node", path}, &out), 0) << out;
    const json got = json::parse(out);
    // Calls are numbered from 1 in invoke order, and null args are posted as an empty object.
    EXPECT_EQ(got["posted"], json::parse(R"([{"id":1,"cmd":"prepare_workspace","args":{}},
        {"id":2,"cmd":"probe_video","args":{"video":"/a b.mp4"}},{"id":3,"cmd":"nope","args":{}}])"));
    // The settles arrive out of order, yet each promise gets its own value, and a second settle
    // for id 3 leaves the rejection in place.
    EXPECT_EQ(got["p1"], "/w");
    EXPECT_EQ(got["p2"], json::parse(R"({"duration":1.5})"));
    EXPECT_EQ(got["p3"], "rejected Command nope not found");
    // Unlistening twice is harmless. The first listener hears only n 1, the second hears both, and
    // an event with no listener is dropped.
    EXPECT_EQ(got["events"], json::parse(R"(["a1","b1","b2"])"));
    EXPECT_EQ(got["stream"], "http://127.0.0.1:5/tok/C%3A%5CUsers%5Cme%2FDesktop%2FVorlaneStudio%2F_proxy.mp4");
    EXPECT_EQ(got["asset"], "asset://localhost/%2Fhome%2Fme%2Fx%20(1).png");
    // Assigning null to window.__VLS_BRIDGE__ leaves the same object in place, so page script
    // cannot remove the bridge that way.
    EXPECT_EQ(got["replaced"], true);
}

}  // namespace
}  // namespace vls::window
