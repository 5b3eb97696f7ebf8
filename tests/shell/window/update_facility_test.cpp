// The window's updater facility: each route answers the page with the
// updater's outcome as JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/update/local_updater.hpp"
#include "shell/update/release_elf.hpp"
#include "shell/window/update_facility.hpp"
#include "support/test_support.hpp"

namespace vls::window {
namespace {

using nlohmann::json;
using test::KeyPair;
using test::LocalUpdater;
using test::feed_text;

// The cases share one updater and run in order, so each answer rests on what the earlier ones
// left: the check only reports, an install before any download is refused, the download lets the
// next install succeed, and that install then blocks a further update.
TEST(UpdaterFacility, OperationsAnswerJson) {
    const KeyPair keys;
    const std::string feed_url = "https://updates.example.com/releases/latest.json";
    const std::string file_url = "https://updates.example.com/releases/0.2.0/vorlanestudio";
    const std::string artifact = test::release_elf("0.2.0");
    LocalUpdater local({feed_url, keys.public_text()});
    // The fake fetcher answers the feed URL with a feed that carries the artifact's signature and
    // names the file URL, and answers the file URL with the artifact itself; the notes hold
    // quotes, so the check's answer shows them escaped in JSON.
    local.fetcher->bodies = {{feed_url, feed_text("0.2.0", file_url, keys.sign(artifact), "Notes \"x\"")},
                             {file_url, artifact}};
    struct Case {
        Route route;
        std::string answer;
    };
    const Case cases[] = {
        {Route::updater_check,
         R"(ok {"available":true,"currentVersion":"0.1.0","notes":"Notes \"x\"","version":"0.2.0"})"},
        {Route::updater_install,
         "err \"there is no verified download to install: download the update first\""},
        {Route::updater_download, R"(ok {"version":"0.2.0"})"},
        {Route::updater_install, R"(ok {"installedTo":)" + json(local.target).dump() + R"(,"version":"0.2.0"})"},
        // The first install replaced the running program: the next waits for a restart.
        {Route::updater_download_and_install,
         "err \"an update was installed already: restart VorlaneStudio to run it before updating again\""},
    };
    JobRuntime runtime;
    const FacilityHandler handler = updater_facility(*local.updater, runtime);
    for (const auto& c : cases) {
        std::promise<std::string> answered;
        auto answer = answered.get_future();
        // Every route gets an empty JSON object as its arguments; the reply may come later, so a
        // promise carries "ok " or "err " plus the reply's JSON back to the test.
        handler(c.route, json::object(),
                [&answered](const Reply& r) { answered.set_value((r.ok ? "ok " : "err ") + r.json); });
        // ASSERT ends the test at a case that has not answered within ten seconds instead of
        // blocking on get.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.answer);
    }
    // After every case the target holds exactly the artifact, so the refused last call left the
    // first install as it was.
    EXPECT_EQ(test::read_file(local.target), artifact);
}

// A program path is bytes: one that is not UTF-8 is installed to all the
// same, and the answer says so, with the path shown as readable text.
TEST(UpdaterFacility, AnInstallToAPathThatIsNotUtf8IsAnsweredAsDone) {
    const KeyPair keys;
    const std::string feed_url = "https://updates.example.com/releases/latest.json";
    const std::string file_url = "https://updates.example.com/releases/0.2.0/vorlanestudio";
    const std::string artifact = test::release_elf("0.2.0");
    // The program's name holds the byte 0xFF, which is never valid in UTF-8.
    LocalUpdater local({feed_url, keys.public_text()}, {}, "vorlane\xffstudio");
    local.fetcher->bodies = {{feed_url, feed_text("0.2.0", file_url, keys.sign(artifact))}, {file_url, artifact}};
    JobRuntime runtime;
    const FacilityHandler handler = updater_facility(*local.updater, runtime);
    const auto call = [&](Route route) {
        std::promise<std::string> answered;
        auto answer = answered.get_future();
        handler(route, json::object(),
                [&answered](const Reply& r) { answered.set_value((r.ok ? "ok " : "err ") + r.json); });
        // ASSERT_* can only be used in functions returning void, so this lambda, which returns the
        // answer, checks with EXPECT_EQ.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answer.get();
    };
    // The shown path has U+FFFD, whose UTF-8 bytes are EF BF BD, in place of the 0xFF byte.
    const std::string shown = local.scratch.file("vorlane\xEF\xBF\xBDstudio");
    EXPECT_EQ(call(Route::updater_download_and_install),
              R"(ok {"installedTo":)" + json(shown).dump() + R"(,"version":"0.2.0"})");
    // The bytes still went to the real target, whose name is not UTF-8.
    EXPECT_EQ(test::read_file(local.target), artifact);
}

}  // namespace
}  // namespace vls::window
