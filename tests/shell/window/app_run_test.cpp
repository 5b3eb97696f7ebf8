#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/window/app.hpp"
#include "support/event_sinks.hpp"
#include "support/scan_media.hpp"
#include "support/test_support.hpp"

namespace vls::window {
namespace {

using nlohmann::json;

// A web view without a window: it records what the application set up, in
// order, and during run() sends the page's first calls through what was
// installed.
class FakeWebView : public WebView {
public:
    std::vector<std::string> steps;
    std::vector<FacilityEntry> facilities;
    std::map<std::string, SchemeHandler> schemes;
    CommandHandler commands;
    std::vector<std::string> answers;
    std::function<Status()> build_result = [] { return Status{}; };
    store::AppConfig built_config;
    std::size_t built_files = 0;
    std::string stream_uri;

    void register_facility(Facility f, FacilityHandler h) override {
        const char* names[] = {"facility opener", "facility dialog", "facility updater"};
        steps.push_back(names[static_cast<int>(f)]);
        // Only the updater is the application's own.
        if (static_cast<bool>(h) != (f == Facility::updater)) steps.back() += " (wrong handler)";
        facilities.push_back({f, std::move(h)});
    }
    void register_scheme(const std::string& name, SchemeHandler h) override {
        steps.push_back("scheme " + name);
        schemes[name] = std::move(h);
    }
    void set_command_handler(CommandHandler h) override {
        steps.push_back("commands");
        commands = std::move(h);
    }
    EventSink& events() override { return sink_; }
    void set_page_gone_handler(std::function<void()> h) override {
        steps.push_back("page gone");
        page_gone = std::move(h);
    }
    std::function<void()> page_gone;
    // What the page does after its first calls, while the loop runs.
    std::function<void()> during_run;
    Status build(const store::AppConfig& config, std::span<const EmbeddedFile> files) override {
        steps.push_back("build");
        built_config = config;
        built_files = files.size();
        return build_result();
    }
    int run() override {
        steps.push_back("run");
        for (const char* name :
             {"prepare_workspace", "no_such_command", "plugin:dialog|confirm", "plugin:updater|check"}) {
            auto done = std::make_shared<std::promise<std::string>>();
            auto got = done->get_future();
            deliver_call(PageCall{name, json::object(),
                                  [done](const Reply& r) { done->set_value((r.ok ? "ok " : "err ") + r.json); }},
                         facilities, *this, commands);
            answers.push_back(got.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? got.get()
                                                                                                  : "no answer");
        }
        if (!stream_uri.empty()) {
            const SchemeAnswer a = schemes.at("stream")(SchemeRequest{stream_uri, {{"range", "bytes=2-4"}}});
            answers.push_back(std::to_string(a.status) + " " + a.body);
        }
        if (during_run) during_run();
        return 0;
    }
    void open_dialog(const OpenDialogOptions&, Responder r) override { r(Reply::null()); }
    void save_dialog(const SaveDialogOptions&, Responder r) override { r(Reply::null()); }
    void confirm_dialog(const MessageOptions&, Responder r) override { r(Reply::success("true")); }
    void message_dialog(const MessageOptions&, Responder r) override { r(Reply::null()); }
    void reveal_item_in_dir(const std::string&, Responder r) override { r(Reply::null()); }

    // The shell's own sink, where nothing a page started should go.
    test::RecordingSink& shell_sink() { return sink_; }

private:
    test::RecordingSink sink_;
};

TEST(AppStartup, SetsUpInOrderThenServesThePage) {
    test::ScratchDir scratch("vls-app");
    test::EnvOverride no_profile("USERPROFILE", std::nullopt);
    test::EnvOverride home("HOME", scratch.file("home"));
    test::write_file(scratch.file("clip.mp4"), "0123456789");

    const unsigned char index[] = {'x'};
    const EmbeddedFile files[] = {{"/index.html", index, 1}};
    FakeWebView shell;
    shell.stream_uri = "stream://localhost/" + std::string("%2F") + scratch.file("clip.mp4").substr(1);
    AppState state;
    EXPECT_EQ(run_app(shell, files, state), 0);

    EXPECT_EQ(shell.steps, (std::vector<std::string>{"facility opener", "facility dialog", "facility updater",
                                                     "scheme stream", "commands", "page gone", "build",
                                                     "run"}));
    EXPECT_EQ(shell.built_files, 1u);
    EXPECT_EQ(shell.built_config.window.title, "VorlaneStudio");
    // The loopback stream server runs, and the page's policy and stream URLs
    // name it.
    ASSERT_NE(state.stream_server.port(), 0);
    EXPECT_EQ(shell.built_config.content_security_policy, store::content_security_policy({state.stream_server.origin()}));
    EXPECT_EQ(shell.built_config.stream_base, state.stream_server.base_url());
    ASSERT_EQ(shell.answers.size(), 5u);
    EXPECT_EQ(shell.answers[0], "ok " + json(scratch.file("home") + "/Desktop/VorlaneStudio").dump());
    EXPECT_EQ(shell.answers[1], "err \"Command no_such_command not found\"");
    // Reaches the dialog facility, which refuses the missing message.
    EXPECT_EQ(shell.answers[2].substr(0, 48), "err \"invalid args `message` for command `plugin:");
    // Reaches the updater, which the shipped configuration turns off.
    if (store::shipped_updater_config().public_key == store::kPlaceholderUpdaterKey) {
        EXPECT_EQ(shell.answers[3],
                  "err \"updates are off: this build holds a placeholder in place of the updater's public key\"");
    }
    // The header name is matched without regard to case.
    EXPECT_EQ(shell.answers[4], "206 234");
    EXPECT_FALSE(state.scan_state.has_flag());
    EXPECT_FALSE(state.proxy_state.has_flag());
}

TEST(AppStartup, EmptyHomeStartsWithTheWorkspacePrepareWorkspaceAnswers) {
    test::ScratchDir scratch("vls-app-empty-home");
    test::EnvOverride no_profile("USERPROFILE", std::nullopt);
    test::EnvOverride home("HOME", std::string());
    const auto saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    FakeWebView shell;
    AppState state;
    const int code = run_app(shell, {}, state);
    std::filesystem::current_path(saved_cwd);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(shell.steps.back(), "run");
    ASSERT_FALSE(shell.answers.empty());
    EXPECT_EQ(shell.answers[0], "ok \"Desktop/VorlaneStudio\"");
    EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "Desktop/VorlaneStudio"));
    // The asset scope's workspace entry is that same folder.
    ASSERT_FALSE(shell.built_config.asset_scope.empty());
    EXPECT_EQ(shell.built_config.asset_scope[0].folder, "Desktop/VorlaneStudio");
}

TEST(AppStartup, FailedBuildExitsWith101) {
    const EmbeddedFile* none = nullptr;
    FakeWebView shell;
    shell.build_result = [] { return Status(make_error("no display")); };
    AppState state;
    testing::internal::CaptureStderr();
    const int code = run_app(shell, std::span<const EmbeddedFile>(none, 0), state);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err, "error while running the application: no display\n");
    EXPECT_EQ(shell.steps.back(), "build");  // the loop never runs
}

// A TMPDIR naming a folder that is gone (removed since the session began)
// is no reason to refuse to start: the temporary-files entry of the asset
// scope is the system's own folder, and the window opens and answers.
TEST(AppStartup, AMissingTemporaryFolderFallsBackToTheSystemsOwnAndTheWindowOpens) {
    test::ScratchDir scratch("vls-app-no-temp");
    test::EnvOverride no_profile("USERPROFILE", std::nullopt);
    test::EnvOverride home("HOME", scratch.file("home"));
    test::EnvOverride tmp("TMPDIR", scratch.file("missing"));
    FakeWebView shell;
    AppState state;
    testing::internal::CaptureStderr();
    const int code = run_app(shell, {}, state);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err.find("configuration"), std::string::npos) << err;
    EXPECT_EQ(shell.steps.back(), "run");
    ASSERT_FALSE(shell.answers.empty());
    EXPECT_EQ(shell.answers[0], "ok " + json(scratch.file("home") + "/Desktop/VorlaneStudio").dump());
    ASSERT_EQ(shell.built_config.asset_scope.size(), 4u);
    EXPECT_EQ(shell.built_config.asset_scope[2].pattern, "$TEMP/**");
    EXPECT_EQ(shell.built_config.asset_scope[2].folder, "/tmp");
    EXPECT_FALSE(std::filesystem::exists(scratch.file("missing")));
}

// Without any home variable the window opens all the same, and the page's
// first call hears prepare_workspace's own failure, which the interface shows.
TEST(AppStartup, WithoutAHomeTheWindowOpensAndPrepareWorkspaceSaysWhy) {
    test::EnvOverride no_profile("USERPROFILE", std::nullopt);
    test::EnvOverride no_home("HOME", std::nullopt);
    FakeWebView shell;
    AppState state;
    const int code = run_app(shell, {}, state);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(shell.steps.back(), "run");
    ASSERT_FALSE(shell.answers.empty());
    EXPECT_EQ(shell.answers[0], "err \"could not determine home directory\"");
    ASSERT_EQ(shell.built_config.asset_scope.size(), 4u);
    EXPECT_EQ(shell.built_config.asset_scope[0].folder, "");
}

// A page that goes (its process ended, or another document was loaded in its
// place) has left every step: the scan it started stops as its cancel stops
// it, and so does a proxy. The scan's events went to the sink of the page
// that started it, never to the shell's own.
TEST(AppPages, APageThatGoesEndsItsScanAndItsProxy) {
    test::ScratchDir scratch("vls-app-page-gone");
    test::EnvOverride no_profile("USERPROFILE", std::nullopt);
    test::EnvOverride home("HOME", scratch.file("home"));
    const auto& media = test::name_feed_video();
    test::write_endless_decoder(scratch.file("ffmpeg"));
    test::EnvOverride ffmpeg("FFMPEG_PATH", scratch.file("ffmpeg"));

    FakeWebView shell;
    AppState state;
    test::RecordingSink page;
    std::string scan_answer = "no answer";
    bool proxy_cancelled = false;
    bool scanning = false;
    shell.during_run = [&] {
        auto answered = std::make_shared<std::promise<std::string>>();
        const json args = {{"video", media.video},
                           {"roi", {media.roi.x, media.roi.y, media.roi.w, media.roi.h}},
                           {"template", media.name_template},
                           {"opts", {{"threshold", 0.9}, {"fps", 10}}}};
        deliver_call(PageCall{"detect_kills", args,
                              [answered](const Reply& r) { answered->set_value((r.ok ? "ok " : "err ") + r.json); },
                              &page},
                     shell.facilities, shell, shell.commands);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!scanning && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& e : page.events()) scanning = scanning || e.rfind("detect-progress ", 0) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const CancelFlag proxy = state.proxy_state.install_cancel_flag();
        ASSERT_TRUE(shell.page_gone);
        shell.page_gone();
        proxy_cancelled = proxy.is_set();
        auto got = answered->get_future();
        if (got.wait_for(std::chrono::seconds(30)) == std::future_status::ready) scan_answer = got.get();
        state.proxy_state.release_cancel_flag(proxy);
        // A scan that went on must not hold the test's end for ever.
        state.scan_state.cancel();
    };
    EXPECT_EQ(run_app(shell, {}, state), 0);
    EXPECT_TRUE(scanning) << "the scan never reported to the page that started it";
    // A scan that the endless decoder feeds ends only by a cancel, which answers no events.
    EXPECT_EQ(scan_answer, "ok []");
    EXPECT_TRUE(proxy_cancelled);
    EXPECT_FALSE(state.scan_state.has_flag());
    EXPECT_EQ(shell.shell_sink().events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vls::window
