/*
 * Checks PageScope, which stands between job threads and the shown page. Events emitted on a
 * page's EventSink and replies sent through its answer_to Responder are passed to the posting
 * function. When they run, they become scripts in the page, but only if the page that made them is
 * still the shown one. begin_page and end_page mark a page's life, and the set_page_gone callback
 * is counted for each page that goes. FakeUi holds posted work until run_posted, so each test
 * decides exactly when the UI thread runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/window/bridge.hpp"
#include "shell/window/page_scope.hpp"

namespace vls::window {
namespace {

// A UI thread that runs what was posted when the test says so, and a page
// that records the scripts run in it.
struct FakeUi {
    // The mutex guards only the posted list, because job threads post concurrently, while scripts
    // grows only when run_posted runs on the test thread.
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    std::vector<std::string> scripts;
    int gone = 0;
    // This member is declared after the fields its lambdas capture, and members are built in
    // declaration order, so those fields exist before the scope can post to them.
    PageScope scope{[this](std::function<void()> work) {
                        std::lock_guard lock(mutex);
                        posted.push_back(std::move(work));
                    },
                    [this](const std::string& script) { scripts.push_back(script); }};

    FakeUi() {
        scope.set_page_gone([this] { ++gone; });
    }
    // The list is swapped out under the lock and run outside it. Work that posts again then does
    // not deadlock on the non-recursive mutex, and its new posts wait for the next call.
    void run_posted() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            work.swap(posted);
        }
        for (auto& w : work) w();
    }
};

const std::string kProgress = R"({"frame":5,"t":1.25})";

TEST(PageScope, AnswersAndEventsReachThePageThatMadeTheCallOnly) {
    FakeUi ui;
    ui.scope.begin_page();
    EXPECT_EQ(ui.gone, 0) << "the first page replaces no page";
    EventSink& first = ui.scope.events();
    const Responder first_answer = ui.scope.answer_to(3);
    EXPECT_EQ(&ui.scope.events(), &first) << "one sink per page";

    // While the first page is shown, both the event and the reply reach it, in the order they were
    // posted.
    first.emit("detect-progress", kProgress);
    first_answer(Reply::null());
    ui.run_posted();
    EXPECT_EQ(ui.scripts, (std::vector<std::string>{emit_script("detect-progress", kProgress),
                                                    settle_script(3, Reply::null())}));

    // Emitted before the page went, run after: dropped all the same.
    first.emit("detect-progress", kProgress);
    // The event posted just before this call is still queued; it is dropped when it runs after the
    // page has gone.
    ui.scope.end_page();
    EXPECT_EQ(ui.gone, 1);
    EXPECT_FALSE(ui.scope.shown());
    first.emit("detect-progress", kProgress);
    first_answer(Reply::success("[]"));
    ui.run_posted();
    EXPECT_EQ(ui.scripts.size(), 2u) << "nothing reaches the view while no page is shown";

    // The page loaded after it: the old page's jobs, still emitting, and the
    // old call's late answer (whose id the new page may reuse) stay out.
    ui.scope.begin_page();
    EXPECT_EQ(ui.gone, 1) << "the page had already gone";
    EventSink& second = ui.scope.events();
    EXPECT_NE(&second, &first);
    first.emit("detect-progress", kProgress);
    first_answer(Reply::success("[]"));
    second.emit("proxy-progress", R"({"encoder":"libx264","seconds":1})");
    // A reply to id 3 from the new page gets through even though the old page's reply to the same
    // id is dropped.
    ui.scope.answer_to(3)(Reply::success("true"));
    ui.run_posted();
    EXPECT_EQ(ui.scripts, (std::vector<std::string>{emit_script("detect-progress", kProgress),
                                                    settle_script(3, Reply::null()),
                                                    emit_script("proxy-progress", R"({"encoder":"libx264","seconds":1})"),
                                                    settle_script(3, Reply::success("true"))}));
}

TEST(PageScope, EachPageThatGoesIsToldOnce) {
    struct Case {
        const char* what;
        std::vector<std::function<void(PageScope&)>> steps;
        int gone;
    };
    const auto begin = [](PageScope& s) { s.begin_page(); };
    const auto end = [](PageScope& s) { s.end_page(); };
    // The expected counts show the rules. An end with no page shown counts nothing, and an end
    // told twice counts once. A begin over a shown page counts as that page going.
    const Case cases[] = {
        {"the first load", {begin}, 0},
        {"an end before any page", {end}, 0},
        {"a page whose process ended", {begin, end}, 1},
        {"an end told twice", {begin, end, end}, 1},
        {"a crash, then the reload", {begin, end, begin}, 1},
        {"a document loaded over a page", {begin, begin}, 1},
        {"two crashes, each after its reload", {begin, end, begin, end, begin}, 2},
    };
    for (const Case& c : cases) {
        FakeUi ui;
        for (const auto& step : c.steps) step(ui.scope);
        EXPECT_EQ(ui.gone, c.gone) << c.what;
    }
}

// The job thread emits only on the first page's sink, and it keeps doing so while that page ends
// and a second begins. Whatever it posted before or after the switch belongs to a page that has
// gone, so any script that reaches the view is a failure.
TEST(PageScope, JobThreadsEmitWhileThePageChanges) {
    FakeUi ui;
    ui.scope.begin_page();
    EventSink& old_page = ui.scope.events();
    std::thread job([&] {
        for (int i = 0; i < 1000; ++i) old_page.emit("detect-progress", R"({"frame":)" + std::to_string(i) + "}");
    });
    ui.scope.end_page();
    ui.scope.begin_page();
    // Joining before run_posted ensures every emit has been posted, so no late one escapes the
    // check.
    job.join();
    ui.run_posted();
    for (const std::string& script : ui.scripts)
        ADD_FAILURE() << "an event of a page that went reached the next one: " << script;
}

}  // namespace
}  // namespace vls::window
