/*
 * Tests the command dispatcher: exact name lookup through find_command, the text of argument
 * refusals, and how run_command answers for synchronous bodies, asynchronous bodies run on the
 * JobRuntime, and hand-off bodies that receive a responder. Most tests build a Call through a
 * Harness with an Answers collector and count replies after runtime.wait_idle, so both a missing
 * and a doubled answer show up. Custom CommandEntry values with throwing or gated bodies go
 * straight to run_command instead of through the table. A global Gate lets an asynchronous body
 * block until the test releases it, which shows that two calls run at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <stdexcept>

#include "core/json_writer.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/command_harness.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::Harness;
using test::show;

// The fifteen names the command table is expected to hold. The matching tests loop over these.
const char* const kTableNames[] = {
    "probe_video",  "extract_frame", "extract_template", "detect_kills", "cancel_scan",   "cancel_proxy",
    "prepare_workspace", "save_project", "load_project", "path_exists", "save_profile",
    "list_profiles", "delete_profile", "make_proxy", "render_montage",
};

// Comparing entry->name shows the lookup returns the entry for this very name, not merely some
// entry.
TEST(DispatcherMatching, EveryTableNameFindsItsOwnEntry) {
    for (const char* name : kTableNames) {
        const CommandEntry* entry = find_command(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->name, name);
    }
}

// asynchronous is set for exactly the six commands that run external tools. Every other entry
// answers before dispatch returns.
TEST(DispatcherMatching, OnlyToolCommandsRunAsynchronously) {
    for (const char* name : kTableNames) {
        const std::string n = name;
        const bool tool = n == "probe_video" || n == "extract_frame" || n == "extract_template" || n == "make_proxy" ||
                          n == "render_montage" || n == "detect_kills";
        EXPECT_EQ(find_command(n)->asynchronous, tool) << n;
    }
}

// Every case is a near miss of a real name, so matching must be byte-exact: case-sensitive, with
// no trimming and no prefix or longer-name match. The NUL case is built with an explicit length of
// 12, so the NUL is part of the name; a comparison that stopped at the NUL would see
// "cancel_scan".
TEST(DispatcherMatching, NearMissesAreOutsideTheTable) {
    const std::string cases[] = {
        "Probe_video",              // case of the first letter
        "probe_Video",              // case of an inner letter
        "PROBE_VIDEO",
        "probe_video ",             // trailing blank
        " probe_video",             // leading blank
        "rpobe_video",              // two letters swapped, still 11 bytes
        "probe_vidoe",
        "probe_vide",               // prefix
        "probe_videos",             // longer
        std::string("cancel_scan\0", 12),  // embedded NUL
        "cancel-scan",
        "make_proxy ",              // trailing blank on the shortest name
        "make_proxies",
        "render_montage ",          // trailing blank
        "render_Montage",
        "render_montag",            // prefix
        "detect_kill",              // prefix of a built command
        "Detect_kills",
        "",
        "a",
        "prepare_workspaces",       // 18 bytes
        "plugin:event|listen",
    };
    // The name is printed in quotes so leading and trailing blanks show in a failure.
    for (const auto& name : cases) EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
}

// An unknown name makes dispatch_command return false and never calls the responder. wait_idle
// first means any late task answer would be counted.
TEST(DispatcherMatching, UnknownNameIsNotAnsweredAndReportsFalse) {
    Harness h;
    auto answers = std::make_shared<test::Answers>();
    EXPECT_FALSE(dispatch_command(h.make_call("probe_Video", json::object(), answers)));
    h.runtime.wait_idle();
    EXPECT_EQ(answers->count(), 0u);
    // The name is inserted verbatim, so its trailing blank produces two spaces before "not found".
    EXPECT_EQ(command_not_found_text("probe_video "), "Command probe_video  not found");
}

// One refusal check: command name, argument JSON as text, and the expected refusal before JSON
// quoting.
struct RefusalCase {
    const char* command;
    const char* args;
    const char* expected;
};

// The refusal names the first key, in the entry's declared order, that is missing or has the wrong
// type. For example, save_project with only "json" still reports "dir", because "dir" comes first.
// Key lookup is case-sensitive ("Path" does not count), and the refusal names the JSON type it
// found (null, integer, sequence, map, boolean, floating point, string) and the type it expected.
TEST(DispatcherArguments, FirstRefusedKeyInTableOrder) {
    const RefusalCase cases[] = {
        {"save_project", "{}", "invalid args `dir` for command `save_project`: command save_project missing required key dir"},
        {"save_project", R"({"dir":"/x"})", "invalid args `json` for command `save_project`: command save_project missing required key json"},
        {"save_project", R"({"json":"{}"})", "invalid args `dir` for command `save_project`: command save_project missing required key dir"},
        {"save_project", R"({"dir":null,"json":"x"})", "invalid args `dir` for command `save_project`: invalid type: null, expected a string"},
        {"load_project", R"({"dir":5})", "invalid args `dir` for command `load_project`: invalid type: integer `5`, expected a string"},
        {"path_exists", R"({"Path":"/"})", "invalid args `path` for command `path_exists`: command path_exists missing required key path"},
        {"path_exists", R"({"path":["/"]})", "invalid args `path` for command `path_exists`: invalid type: sequence, expected a string"},
        {"save_profile", R"({"dir":"/x"})", "invalid args `name` for command `save_profile`: command save_profile missing required key name"},
        {"save_profile", R"({"dir":"/x","name":"a"})", "invalid args `json` for command `save_profile`: command save_profile missing required key json"},
        {"save_profile", R"({"dir":"/x","name":"a","json":"{}"})", "invalid args `templateSrc` for command `save_profile`: command save_profile missing required key templateSrc"},
        {"save_profile", R"({"dir":"/x","name":"a","json":{},"templateSrc":"t"})", "invalid args `json` for command `save_profile`: invalid type: map, expected a string"},
        {"list_profiles", R"({"dir":true})", "invalid args `dir` for command `list_profiles`: invalid type: boolean `true`, expected a string"},
        {"delete_profile", R"({"dir":"/x","name":1.5})", "invalid args `name` for command `delete_profile`: invalid type: floating point `1.5`, expected a string"},
        {"probe_video", "{}", "invalid args `video` for command `probe_video`: command probe_video missing required key video"},
        {"extract_template", R"({"time":"1","roi":[0,0,1,1],"out":"o"})", "invalid args `source` for command `extract_template`: command extract_template missing required key source"},
        {"extract_template", R"({"source":"s","time":"1","roi":[0,0,1,1],"out":"o"})", "invalid args `time` for command `extract_template`: invalid type: string \"1\", expected f64"},
        {"extract_frame", R"({"source":"s","time":2})", "invalid args `out` for command `extract_frame`: command extract_frame missing required key out"},
        {"detect_kills", R"({"roi":[0,0,1,1],"template":"t","opts":{}})", "invalid args `video` for command `detect_kills`: command detect_kills missing required key video"},
        {"detect_kills", R"({"video":"v","template":"t","opts":{}})", "invalid args `roi` for command `detect_kills`: command detect_kills missing required key roi"},
        {"detect_kills", R"({"video":"v","roi":[0,0,1,1],"opts":{}})", "invalid args `template` for command `detect_kills`: command detect_kills missing required key template"},
        {"detect_kills", R"({"video":"v","roi":[0,0,1,1],"template":"t"})", "invalid args `opts` for command `detect_kills`: command detect_kills missing required key opts"},
        // Arguments that are not an object at all have no keys.
        {"save_project", "[]", "invalid args `dir` for command `save_project`: command save_project missing required key dir"},
    };
    Harness h;
    for (const auto& c : cases) {
        const auto reply = h.call(c.command, json::parse(c.args));
        // The reply's json is a JSON string, so the expected text is quoted with json_quote before
        // comparing.
        EXPECT_EQ(show(reply), "err " + json_quote(c.expected)) << c.command << " " << c.args;
    }
}

// A page may send many megabytes where a number belongs: the refusal quotes
// the first 200 bytes of it and "…", and the answer stays small.
TEST(DispatcherArguments, ALongStringWhereANumberBelongsIsQuotedBounded) {
    // 10 << 20 is 10,485,760 bytes of '7', where a number is expected.
    const std::string long_value(10u << 20, '7');
    // The refusal keeps only the first 200 characters, followed by the ellipsis mark.
    const std::string kept = std::string(200, '7') + "\xe2\x80\xa6";
    struct Case {
        const char* command;
        json args;
        std::string expected;
    };
    const Case cases[] = {
        {"extract_template", {{"source", "s"}, {"time", long_value}, {"roi", {0, 0, 1, 1}}, {"out", "o"}},
         "invalid args `time` for command `extract_template`: invalid type: string \"" + kept + "\", expected f64"},
        {"make_proxy", {{"source", "s"}, {"out", "o"}, {"height", long_value}},
         "invalid args `height` for command `make_proxy`: invalid type: string \"" + kept + "\", expected u32"},
    };
    Harness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto reply = h.call(c.command, c.args);
        EXPECT_EQ(show(reply), "err " + json_quote(c.expected));
        // The assert comes before the dereference below, since a call that was not dispatched
        // returns nullopt.
        ASSERT_TRUE(reply);
        // Keeping only 200 bytes plus the fixed refusal text stays under 400, instead of echoing
        // about 10 MiB.
        EXPECT_LT(reply->json.size(), 400u);
    }
}

// Keys a command does not declare are skipped, even for cancel_scan, which declares none.
// path_exists answers true for the existing scratch folder.
TEST(DispatcherArguments, ExtraKeysAreIgnored) {
    test::ScratchDir dir;
    Harness h;
    const json args = {{"path", dir.path().string()}, {"state", {{"step", 2}}}, {"extra", nullptr}};
    EXPECT_EQ(show(h.call("path_exists", args)), "ok true");
    EXPECT_EQ(show(h.call("cancel_scan", {{"state", "x"}})), "ok null");
}

// The target folder lies below a regular file, so creating it fails with ENOTDIR. The OS text is
// kept with its "(os error N)" suffix.
TEST(DispatcherSync, BodyFailureIsAnsweredBeforeDispatchReturns) {
    test::ScratchDir dir;
    test::write_file(dir.file("file.txt"), "x");
    Harness h;
    auto answers = std::make_shared<test::Answers>();
    const json args = {{"dir", dir.file("file.txt/below")}, {"name", "P"}, {"json", "{}"}, {"templateSrc", "t.png"}};
    EXPECT_TRUE(dispatch_command(h.make_call("save_profile", args, answers)));
    // No waiting: a synchronous command has answered by now.
    ASSERT_EQ(answers->count(), 1u);
    EXPECT_EQ(show(answers->replies[0]), "err \"Not a directory (os error 20)\"");
}

// save_project hands its write to the SaveQueue, so its answer can arrive after dispatch returns
// and must be awaited.
TEST(DispatcherHandOff, SaveIntoMissingFolderIsHandledAndFailsWithTheBodysText) {
    test::ScratchDir dir;
    Harness h;
    auto answers = std::make_shared<test::Answers>();
    const json args = {{"dir", dir.file("missing")}, {"json", "{}"}};
    EXPECT_TRUE(dispatch_command(h.make_call("save_project", args, answers)));
    EXPECT_EQ(show(answers->wait_first()), "err \"No such file or directory (os error 2)\"");
    // With the queue closed, a count still at one shows that no second answer followed the
    // failure. The missing folder was not created either.
    h.saves.close();
    EXPECT_EQ(answers->count(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// Bodies for the failure tests: these two throw a standard exception and a plain int, and the two
// below are hand-offs that throw, one after it has already answered.
Reply throwing_body(const json&, AppHandle&) { throw std::runtime_error("boom"); }
Reply throwing_other(const json&, AppHandle&) { throw 42; }
void throwing_hand_off(const json&, AppHandle&, Responder) { throw std::runtime_error("boom"); }
void answering_then_throwing(const json&, AppHandle&, Responder respond) {
    respond(Reply::null());
    throw 42;
}

// Each entry is answered exactly once, with err "command NAME failed unexpectedly". When the
// thrown value is a std::exception, its what() follows after ": ". Entries whose name contains
// "thrower" throw runtime_error("boom"); the "other" entries throw 42 and get no suffix.
TEST(DispatcherFailures, ThrowingBodiesStillAnswerOnce) {
    const CommandEntry entries[] = {
        {"sync_thrower", throwing_body, false},
        {"async_thrower", throwing_body, true},
        {"sync_other", throwing_other, false},
        {"async_other", throwing_other, true},
        {"hand_off_thrower", nullptr, false, nullptr, throwing_hand_off},
    };
    Harness h;
    for (const auto& entry : entries) {
        auto answers = std::make_shared<test::Answers>();
        run_command(entry, h.make_call(std::string(entry.name), json::object(), answers));
        h.runtime.wait_idle();
        ASSERT_EQ(answers->count(), 1u) << entry.name;
        const Reply r = answers->replies[0];
        EXPECT_FALSE(r.ok) << entry.name;
        const std::string expected = "command " + std::string(entry.name) + " failed unexpectedly";
        const bool standard = std::string(entry.name).find("thrower") != std::string::npos;
        EXPECT_EQ(r.json, json_quote(standard ? expected + ": boom" : expected)) << entry.name;
    }
}

// Once a hand-off body has called its responder, a later throw adds no failure answer, and the
// first answer stays "ok null".
TEST(DispatcherFailures, HandOffThatAnswersThenThrowsKeepsItsOwnAnswer) {
    const CommandEntry entry{"answers_then_throws", nullptr, false, nullptr, answering_then_throwing};
    Harness h;
    auto answers = std::make_shared<test::Answers>();
    run_command(entry, h.make_call("answers_then_throws", json::object(), answers));
    ASSERT_EQ(answers->count(), 1u);
    EXPECT_EQ(show(answers->replies[0]), "ok null");
}

// An asynchronous body that waits until the test lets it go.
struct Gate {
    // Guards open, and the body waits on cv under it.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Counted before a body takes the lock, so the test can see that both tasks have entered.
    std::atomic<int> started{0};
};
// A global because the body is a plain function pointer with no captures. Each test sets it before
// running and resets it to nullptr at the end.
Gate* g_gate = nullptr;

// Answers with args.n dumped as JSON, so {"n":2} becomes "ok 2". That lets the test tell the two
// calls' answers apart.
Reply gated_body(const json& args, AppHandle&) {
    g_gate->started++;
    std::unique_lock lock(g_gate->mutex);
    g_gate->cv.wait(lock, [] { return g_gate->open; });
    return Reply::success(args.at("n").dump());
}

TEST(DispatcherAsync, ReturnsAtOnceAndAnswersFromTheTask) {
    Gate gate;
    g_gate = &gate;
    const CommandEntry entry{"gated", gated_body, true};
    Harness h;
    auto first = std::make_shared<test::Answers>();
    auto second = std::make_shared<test::Answers>();
    run_command(entry, h.make_call("gated", {{"n", 1}}, first));
    run_command(entry, h.make_call("gated", {{"n", 2}}, second));
    // Both calls are running at once and neither has answered.
    while (gate.started.load() < 2) std::this_thread::yield();
    EXPECT_EQ(first->count(), 0u);
    EXPECT_EQ(second->count(), 0u);
    {
        // open is set under the mutex, so a body cannot check its predicate and then miss the
        // notify.
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    h.runtime.wait_idle();
    ASSERT_EQ(first->count(), 1u);
    ASSERT_EQ(second->count(), 1u);
    EXPECT_EQ(show(first->replies[0]), "ok 1");
    EXPECT_EQ(show(second->replies[0]), "ok 2");
    g_gate = nullptr;
}

// probe_video is asynchronous, so the missing "video" key is reported from its task.
// dispatch_command still returns true, and the count is only read after wait_idle.
TEST(DispatcherAsync, RefusalOfAnAsynchronousCommandComesFromItsTask) {
    Harness h;
    auto answers = std::make_shared<test::Answers>();
    EXPECT_TRUE(dispatch_command(h.make_call("probe_video", {{"vid", "x"}}, answers)));
    h.runtime.wait_idle();
    ASSERT_EQ(answers->count(), 1u);
    EXPECT_EQ(answers->replies[0].json,
              json_quote("invalid args `video` for command `probe_video`: command probe_video missing required key video"));
}

// Two 1 s test-pattern videos with different sizes are made with the real ffmpeg. Concurrent
// probes must each report their own video's size, not the other's.
TEST(DispatcherAsync, TwoProbesAnswerEachWithItsOwnVideo) {
    test::ScratchDir dir;
    const std::pair<std::string, std::string> videos[] = {{dir.file("a.mp4"), "64x48"}, {dir.file("b.mp4"), "32x16"}};
    for (const auto& [path, size] : videos) {
        ASSERT_EQ(test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10",
                                     "-t", "1", "-pix_fmt", "yuv420p", "-y", path}),
                  0);
    }
    Harness h;
    auto a = std::make_shared<test::Answers>();
    auto b = std::make_shared<test::Answers>();
    EXPECT_TRUE(dispatch_command(h.make_call("probe_video", {{"video", videos[0].first}}, a)));
    EXPECT_TRUE(dispatch_command(h.make_call("probe_video", {{"video", videos[1].first}}, b)));
    h.runtime.wait_idle();
    ASSERT_EQ(a->count(), 1u);
    ASSERT_EQ(b->count(), 1u);
    ASSERT_TRUE(a->replies[0].ok) << a->replies[0].json;
    ASSERT_TRUE(b->replies[0].ok) << b->replies[0].json;
    const auto ja = json::parse(a->replies[0].json);
    const auto jb = json::parse(b->replies[0].json);
    EXPECT_EQ(ja["width"], 64);
    EXPECT_EQ(ja["height"], 48);
    EXPECT_EQ(jb["width"], 32);
    EXPECT_EQ(jb["height"], 16);
}

}  // namespace
}  // namespace vls

namespace vls {
namespace {

// Runs a closure that throws through runtime.run_blocking, and turns the outcome into a reply with
// to_reply.
Reply job_panics_body(const nlohmann::json&, AppHandle& app) {
    auto outcome = app.runtime.run_blocking([]() -> Result<std::string> { throw std::runtime_error("bad frame"); });
    return to_reply(outcome);
}

// The answer reads "task N panicked with message \"bad frame\"". The regex accepts any digits for
// N, since the task number varies from run to run.
TEST(DispatcherFailures, AbnormalJobEndAnswersTheRuntimeText) {
    const CommandEntry entry{"job_panics", job_panics_body, true};
    test::Harness h;
    auto answers = std::make_shared<test::Answers>();
    run_command(entry, h.make_call("job_panics", nlohmann::json::object(), answers));
    h.runtime.wait_idle();
    ASSERT_EQ(answers->count(), 1u);
    EXPECT_FALSE(answers->replies[0].ok);
    const std::string text = nlohmann::json::parse(answers->replies[0].json).get<std::string>();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(task [0-9]+ panicked with message "bad frame")"))) << text;
}

}  // namespace
}  // namespace vls
