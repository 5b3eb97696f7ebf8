// The WebKitGTK 4.1 / GTK 3 web view. Everything toolkit-specific lives in
// this file; the answers it sends come from the plain functions of the
// schemes and the bridge.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "shell/window/automation.hpp"
#include "shell/window/page_recovery.hpp"
#include "shell/window/page_scope.hpp"
#include "shell/window/webview.hpp"

namespace vls::window {
namespace {

// Runs `work` on the GTK main loop; any thread may call this.
void post_to_ui(std::function<void()> work) {
    // The function is moved to the heap so it outlives this call. GLib owns it from here, and the
    // destroy notify frees it once it has run. On the default context, g_main_context_invoke_full
    // runs it at once when the calling thread owns that context, and otherwise queues it for the
    // main loop.
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Each post runs once.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Filenames are bytes: the lenient decoding turns them into text the page can show, then quotes
// that as a JSON string.
std::string path_json(const char* filename) { return json_quote(decode_utf8_lenient(filename)); }

// A file or URL dropped onto the web view would be loaded in place of the
// interface, losing the work in the page; the interface takes no drops, so
// the view stops being a drop target at all.
void refuse_drops(WebKitWebView* view) { gtk_drag_dest_unset(GTK_WIDGET(view)); }

// The window and the view show `colour` until the page has painted.
void paint_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
    GdkRGBA rgba{};
    // A colour that does not parse leaves both the window and the view at their defaults.
    if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
    webkit_web_view_set_background_color(view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    // The window is coloured as well as the view, through a CSS rule at application priority.
    const std::string rule = "window { background-color: " + colour + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider, so this one can be dropped.
    g_object_unref(css);
}

// With the GPU the web view keeps its own default policy.
void set_drawing(WebKitWebView* view, Drawing drawing) {
    if (drawing == Drawing::without_gpu)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Any reason not named here counts as a crash.
PageEnd page_end_of(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return PageEnd::out_of_memory;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return PageEnd::ended_by_request;
        case WEBKIT_WEB_PROCESS_CRASHED:
        default:
            return PageEnd::crashed;
    }
}

class GtkWebView;

// Events go to the page on the UI thread, whichever thread emits them.
class PageEvents : public EventSink {
public:
    explicit PageEvents(GtkWebView& owner) : owner_(owner) {}
    void emit(std::string_view event, const std::string& payload_json) override;

private:
    GtkWebView& owner_;
};

// Ties one registered scheme to its view. WebKit hands this pointer back with each request, so the
// handler can be looked up by name. Kept in `slots_` for as long as the view lives.
struct SchemeSlot {
    GtkWebView* owner;
    std::string name;
};

class GtkWebView final : public WebView {
public:
    // `automation_` is read from the command line before GTK sees it. The page scope posts its
    // work through post_to_ui and runs its scripts through `evaluate`.
    GtkWebView(int& argc, char**& argv)
        : argc_(argc),
          argv_(argv),
          automation_(automation_requested(argc, argv)),
          events_(*this),
          scope_(post_to_ui, [this](const std::string& script) { evaluate(script); }) {}

    void register_facility(Facility facility, FacilityHandler handler) override {
        facilities_.push_back({facility, std::move(handler)});
    }
    // Schemes are handed to WebKit only in `build`, so a name first registered after it is not
    // served. Replacing the handler of an already served name does take effect, because each
    // request looks its handler up in `schemes_`.
    void register_scheme(const std::string& name, SchemeHandler handler) override { schemes_[name] = std::move(handler); }
    void set_command_handler(CommandHandler handler) override { commands_ = std::move(handler); }
    EventSink& events() override { return events_; }
    void set_page_gone_handler(std::function<void()> handler) override { scope_.set_page_gone(std::move(handler)); }

    Status build(const store::AppConfig& config, std::span<const EmbeddedFile> files) override;
    int run() override;

    void open_dialog(const OpenDialogOptions& options, Responder respond) override;
    void save_dialog(const SaveDialogOptions& options, Responder respond) override;
    void confirm_dialog(const MessageOptions& options, Responder respond) override;
    void message_dialog(const MessageOptions& options, Responder respond) override;
    void reveal_item_in_dir(const std::string& path, Responder respond) override;

    // Runs a script in the page, if the page still exists (UI thread only).
    void evaluate(const std::string& script) {
        // The window's destroy handler sets `view_` to null, so scripts arriving after the window
        // has gone are dropped.
        if (!view_) return;
        // Nothing waits on the result: no callback is given, so errors in the script are not
        // reported back.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static void on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);

    void load_interface();

    void answer_scheme(WebKitURISchemeRequest* request, const std::string& scheme);
    void receive(const std::string& text);
    void message_box(const MessageOptions& options, bool question, std::function<void(bool)> done);
    bool answer_scripted(const char* variable, bool multiple, const Responder& respond) const;

    // References to the caller's argc and argv, so that gtk_init_check in `build` can strip GTK's
    // own options from them.
    int& argc_;
    char**& argv_;
    // Started by a WebDriver to be driven by it (the automation switch).
    const bool automation_;
    // Takes emits from any thread and passes them to the page through post_to_ui; handed out by
    // events().
    PageEvents events_;
    std::vector<FacilityEntry> facilities_;
    std::map<std::string, SchemeHandler> schemes_;
    std::vector<std::unique_ptr<SchemeSlot>> slots_;
    CommandHandler commands_;
    store::AppConfig config_;
    std::span<const EmbeddedFile> files_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    PageRecovery recovery_;
    // The source id of a delayed reload after the page ended, or zero when none is pending. Kept
    // so the timer can be removed before a new one is set or when the window goes.
    guint pending_reload_ = 0;
    // The page shown, whose calls are answered and whose jobs' events are
    // delivered (UI thread only).
    PageScope scope_;
};

void PageEvents::emit(std::string_view event, const std::string& payload_json) {
    // The script is built on the emitting thread, and only its evaluation is posted. The view is
    // checked on the UI thread when the post runs, so an event emitted after the window closed is
    // dropped.
    post_to_ui([owner = &owner_, script = emit_script(event, payload_json)]() { owner->evaluate(script); });
}

Status GtkWebView::build(const store::AppConfig& config, std::span<const EmbeddedFile> files) {
    // GTK must be initialised before any widget exists. Without a display the build fails before
    // anything is registered.
    if (!gtk_init_check(&argc_, &argv_)) return make_error("cannot open a display for the window");
    config_ = config;
    files_ = files;

    // The shell's own schemes; a scheme the application registered under one
    // of these names takes its place.
    const std::string policy = config_.content_security_policy;
    // The policy is copied into the handler now, while `files_` and `config_` are read through
    // `this` each time a request is answered.
    if (!schemes_.count("app"))
        schemes_["app"] = [this, policy](const SchemeRequest& r) { return serve_embedded(files_, uri_path(r.uri), policy); };
    if (!schemes_.count("asset"))
        schemes_["asset"] = [this](const SchemeRequest& r) { return serve_asset(uri_path(r.uri), config_.asset_scope); };

    // Everything here goes through the default context, so the schemes and automation apply to
    // each view created on it.
    WebKitWebContext* context = webkit_web_context_get_default();
    if (automation_) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&GtkWebView::on_automation_started), this);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const auto& [name, handler] : schemes_) {
        // The slot's address is the data of the request callback; moving the unique_ptr into
        // `slots_` keeps that address stable.
        auto slot = std::make_unique<SchemeSlot>(SchemeSlot{this, name});
        webkit_web_context_register_uri_scheme(context, name.c_str(), &GtkWebView::on_scheme_request, slot.get(),
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
        slots_.push_back(std::move(slot));
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge script is given the stream base, and it is injected into the top frame only,
    // before any script of the page runs.
    const std::string script = bridge_script(config_.stream_base);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The signal is connected under the handler's detailed name before the handler itself is
    // registered.
    g_signal_connect(content, (std::string("script-message-received::") + kBridgeHandlerName).c_str(),
                     G_CALLBACK(&GtkWebView::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content, kBridgeHandlerName))
        return make_error("cannot register the page's message handler");

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager.
    g_object_unref(content);
    if (!view_) return make_error("cannot create the web view");
    // The page's console goes to stdout only when this variable yields a value.
    if (platform::env_text("VLS_WEBVIEW_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
    // The drawing mode is chosen from the explicit switch and from whether GL is forced to
    // software.
    set_drawing(view_, choose_drawing(platform::env_text("VLS_HARDWARE_ACCELERATION"),
                                      only_software_gl(platform::env_text("LIBGL_ALWAYS_SOFTWARE"))));
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebView::on_page_ended), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         // Each committed load begins a new page in the scope; this is how a
                         // document loaded in place of another comes to count as gone.
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWebView*>(data)->scope_.begin_page();
                     }),
                     this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebView::on_decide_policy), this);
    refuse_drops(view_);
    // Alerts and confirms from the page become native message boxes.
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkWebView::on_script_dialog), this);
    // A driver ends its session by closing its browsing context: that closes
    // the window the way the user does.
    if (automation_) {
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             auto* self = static_cast<GtkWebView*>(data);
                             if (self->window_) gtk_widget_destroy(self->window_);
                         }),
                         this);
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width, config_.window.height);
    GdkGeometry hints{};
    hints.min_width = config_.window.min_width;
    hints.min_height = config_.window.min_height;
    // The minimum size is set through geometry hints; the default size only sets the size the
    // window first takes.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_name(window_, config_.window.label.c_str());
    paint_background(window_, view_, config_.window.background);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Once the window is destroyed, nothing may touch the view. A pending reload is cancelled and
    // both pointers are cleared before the main loop is told to quit; `evaluate`, `load_interface`
    // and the dialogs all check those pointers.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkWebView*>(data);
                         if (self->pending_reload_) g_source_remove(self->pending_reload_);
                         self->pending_reload_ = 0;
                         self->view_ = nullptr;
                         self->window_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);

    // The load starts before the window is shown.
    load_interface();
    gtk_widget_show_all(window_);
    return {};
}

void GtkWebView::load_interface() {
    if (!view_) return;
    // The page always comes from the app scheme, which serves the embedded files.
    const std::string page = "app://localhost/" + config_.window.page;
    webkit_web_view_load_uri(view_, page.c_str());
}

// The page's process is gone and the view shows its last frame, deaf to the
// user. Loading the interface again starts a new process; the page then
// starts as at launch and offers the saved project for resuming. Answers to
// calls the old page left open and the events of its jobs are not delivered
// to the new one, and its scan and proxy end now (the page scope).
void GtkWebView::on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // The scope is ended first, so nothing still due to the dead page reaches the reloaded one.
    self->scope_.end_page();
    // The recovery policy decides, from the time of this end, how long to wait before reloading
    // and whether to give up the GPU.
    const Recovery recovery = self->recovery_.after_end(PageRecovery::Clock::now());
    std::fprintf(stderr, "%s\n", page_end_line(page_end_of(reason), recovery).c_str());
    // The line above is printed even when the window has gone, but there is nothing to reload
    // then.
    if (!self->view_) return;
    // Software drawing is switched on before the reload, so the new process starts without the
    // GPU.
    if (recovery.without_gpu) set_drawing(self->view_, Drawing::without_gpu);
    // At most one reload is pending: a newer end replaces the timer of an older one.
    if (self->pending_reload_) g_source_remove(self->pending_reload_);
    self->pending_reload_ = 0;
    if (recovery.delay.count() == 0) {
        self->load_interface();
        return;
    }
    // The id is cleared inside the callback because returning G_SOURCE_REMOVE ends the source.
    self->pending_reload_ = g_timeout_add(static_cast<guint>(recovery.delay.count()), +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWebView*>(data);
        self->pending_reload_ = 0;
        self->load_interface();
        return G_SOURCE_REMOVE;
    }, self);
}

int GtkWebView::run() {
    // A termination request closes the window the same way the user does.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // G_SOURCE_CONTINUE keeps the handler for later signals. A second signal finds `window_`
        // already null, because the destroy handler clears it.
        g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkWebView*>(data);
            if (self->window_) gtk_widget_destroy(self->window_);
            return G_SOURCE_CONTINUE;
        }, this);
    }
    // Returns after the window's destroy handler calls gtk_main_quit.
    gtk_main();
    return 0;
}

void GtkWebView::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* slot = static_cast<SchemeSlot*>(data);
    // Looks up the view and the scheme name of this registration and answers the request before
    // returning.
    slot->owner->answer_scheme(request, slot->name);
}

void GtkWebView::answer_scheme(WebKitURISchemeRequest* request, const std::string& scheme) {
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    // Request headers are copied in their order, repeated names included.
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            +[](const char* name, const char* value, gpointer out) {
                static_cast<Headers*>(out)->emplace_back(name, value);
            },
            &req.headers);
    }
    const auto handler = schemes_.find(scheme);
    // A scheme without a handler in the map answers 404 with an empty body.
    SchemeAnswer answer = handler != schemes_.end() ? handler->second(req) : SchemeAnswer{404, {}, {}};

    const gsize size = answer.body.size();
    // The body is copied into GBytes, so `answer` may go when this returns. The stream keeps the
    // bytes alive, and the response keeps the stream.
    GBytes* bytes = g_bytes_new(answer.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        // Content-Type is also set through WebKit's own call, and it stays among the headers as
        // well.
        if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(out, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, out);  // takes `out`
    // Each request is finished here, once, before this returns.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void GtkWebView::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // A message that is not a string is ignored and gets no answer.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    static_cast<GtkWebView*>(data)->receive(text);
    g_free(text);
}

void GtkWebView::receive(const std::string& text) {
    // The message is judged against the page's current URI, which is empty when there is no view.
    const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    PageMessageVerdict verdict = judge_page_message(page ? page : "", text);
    switch (verdict.kind) {
        case PageMessageVerdict::Kind::drop:
            std::fprintf(stderr, "%s\n", verdict.text.c_str());
            return;
        case PageMessageVerdict::Kind::answer_failure:
            // Some rejected messages still name a call id; those get a failure, so the page's
            // promise is settled instead of left waiting.
            evaluate(settle_script(verdict.id, Reply::failure(verdict.text)));
            return;
        case PageMessageVerdict::Kind::run:
            break;
    }
    // The responder comes from the scope and is tied to this page, and the call's events go to the
    // scope's sink, so both stop when the page ends.
    deliver_call(PageCall{std::move(verdict.call.cmd), std::move(verdict.call.args), scope_.answer_to(verdict.call.id),
                          &scope_.events()},
                 facilities_, *this, commands_);
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
    // Other kinds of decision, responses among them, get WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Ctrl or Shift held during a primary-button link click is passed on as the third argument; a
    // plain left click passes false.
    const bool held = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const bool primary_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                              webkit_navigation_action_get_mouse_button(action) == 1;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    switch (decide_navigation(uri ? uri : "", new_window, primary_link && held)) {
        case Navigation::load:
            return FALSE;
        case Navigation::open_externally:
            // Errors from the launch are ignored.
            g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
            break;
        case Navigation::refuse:
            std::fprintf(stderr, "refused a navigation to %s\n", uri ? uri : "an unknown page");
            break;
    }
    // Both outcomes that do not load ignore the navigation and report the decision as handled.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkWebView::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const auto kind = webkit_script_dialog_get_dialog_type(dialog);
    // Other dialog kinds, such as prompts, are left to WebKit.
    if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    // The dialog is referenced because it is answered later, from the message box's response; the
    // closure closes it and then releases it.
    webkit_script_dialog_ref(dialog);
    MessageOptions options{webkit_script_dialog_get_message(dialog), self->config_.product_name};
    self->message_box(options, kind == WEBKIT_SCRIPT_DIALOG_CONFIRM, [dialog, kind](bool yes) {
        if (kind == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, yes);
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    });
    return TRUE;
}

void GtkWebView::message_box(const MessageOptions& options, bool question, std::function<void(bool)> done) {
    GtkWidget* box = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr,
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), options.title.empty() ? config_.product_name.c_str() : options.title.c_str());
    // The callback lives on the heap, and the closure's destroy notify frees it when the handler
    // is disconnected.
    auto* heap = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* done = static_cast<std::function<void(bool)>*>(data);
            auto callback = std::move(*done);
            // Disconnects the handler and frees `data` before the answer goes out.
            gtk_widget_destroy(GTK_WIDGET(dialog));
            // OK counts as yes; Cancel, closing the box or any other response counts as no.
            callback(response == GTK_RESPONSE_OK);
        }),
        heap, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show(box);
}

void GtkWebView::confirm_dialog(const MessageOptions& options, Responder respond) {
    // Answers a JSON boolean.
    message_box(options, true, [respond](bool yes) { respond(Reply::success(yes ? "true" : "false")); });
}

void GtkWebView::message_dialog(const MessageOptions& options, Responder respond) {
    message_box(options, false, [respond](bool) { respond(Reply::null()); });
}

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Each extension becomes a glob pattern, so a filter with several extensions matches files
        // with any of them.
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// The state of one chooser run, on the heap; its response handler owns it.
struct ChooserRun {
    Responder respond;
    bool multiple = false;
};

// Shows a native chooser and answers the chosen path(s), or null.
void run_chooser(GtkFileChooserNative* native, ChooserRun* run) {
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         // Owning the run here frees it however the chooser ends.
                         std::unique_ptr<ChooserRun> run(static_cast<ChooserRun*>(data));
                         std::string answer = "null";
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                             if (run->multiple) {
                                 GSList* names = gtk_file_chooser_get_filenames(chooser);
                                 // Several paths are joined into a JSON array; for example, two
                                 // chosen files give ["a","b"].
                                 answer = "[";
                                 for (GSList* n = names; n; n = n->next) {
                                     if (n != names) answer += ",";
                                     answer += path_json(static_cast<const char*>(n->data));
                                 }
                                 answer += "]";
                                 g_slist_free_full(names, g_free);
                             } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
                                 answer = path_json(name);
                                 g_free(name);
                             }
                         }
                         // Drops the reference from gtk_file_chooser_native_new; the reply goes
                         // out after.
                         g_object_unref(dialog);
                         run->respond(Reply::success(answer));
                     }),
                     run);
    // Modal over its parent window, when there is one.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void GtkWebView::open_dialog(const OpenDialogOptions& options, Responder respond) {
    // Under automation, a scripted answer takes the place of the dialog.
    if (answer_scripted(kOpenDialogAnswerVariable, options.multiple, respond)) return;
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        options.title.empty() ? "Open" : options.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    add_filters(chooser, options.filters);
    run_chooser(native, new ChooserRun{std::move(respond), options.multiple});
}

void GtkWebView::save_dialog(const SaveDialogOptions& options, Responder respond) {
    if (answer_scripted(kSaveDialogAnswerVariable, false, respond)) return;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        options.title.empty() ? "Save" : options.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // The chooser asks before a file that exists is overwritten.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.default_path.empty()) {
        char* folder = g_path_get_dirname(options.default_path.c_str());
        char* name = g_path_get_basename(options.default_path.c_str());
        // Only an absolute default path sets the starting folder, while its last component is
        // always set as the name; for example, "out.mkv" only names the file.
        if (g_path_is_absolute(options.default_path.c_str())) gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(folder);
        g_free(name);
    }
    add_filters(chooser, options.filters);
    run_chooser(native, new ChooserRun{std::move(respond), false});
}

// A driver that starts a session is handed the application's own window: the
// session's browser is this application (its name is what the driver
// matches against the requested browser name) and every browsing context
// the driver asks for is the one web view.
void GtkWebView::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config_.product_name.c_str());
    const auto version = version_numbers(self->config_.version);
    webkit_application_info_set_version(info, version[0], version[1], version[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                         return static_cast<GtkWebView*>(data)->view_;
                     }),
                     self);
}

// Under a driver no one is there to click a file dialog, so the test names
// the answer; an ordinary run never looks at these variables.
bool GtkWebView::answer_scripted(const char* variable, bool multiple, const Responder& respond) const {
    if (!automation_) return false;
    // An unset variable, or one scripted_answer rejects, falls back to the real dialog.
    const auto answer = scripted_answer(platform::env_text(variable));
    if (!answer) return false;
    respond(Reply::success(scripted_answer_json(*answer, multiple)));
    return true;
}

namespace {

struct RevealRun {
    Responder respond;
    std::string folder_uri;
};

// Without a folder view that can select the file, its folder is opened.
void open_folder_instead(RevealRun& run) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(run.folder_uri.c_str(), nullptr, &error)) {
        run.respond(Reply::null());
        return;
    }
    // Without a GError the failure still carries a fixed message.
    run.respond(Reply::failure(error ? error->message : "cannot open the folder"));
    if (error) g_error_free(error);
}

}  // namespace

void GtkWebView::reveal_item_in_dir(const std::string& path, Responder respond) {
    GError* error = nullptr;
    // g_filename_to_uri accepts only absolute paths, so a relative one fails here and is answered
    // at once.
    char* file_uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!file_uri) {
        respond(Reply::failure(error ? error->message : "not an absolute path"));
        if (error) g_error_free(error);
        return;
    }
    char* folder = g_path_get_dirname(path.c_str());
    char* folder_uri = g_filename_to_uri(folder, nullptr, nullptr);
    // The folder's URI is kept in the run for the fallback, as an empty string when it cannot be
    // built.
    auto* run = new RevealRun{std::move(respond), folder_uri ? folder_uri : ""};
    g_free(folder);
    g_free(folder_uri);

    // Without a session bus, the folder is opened instead.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        g_free(file_uri);
        std::unique_ptr<RevealRun> owned(run);
        open_folder_instead(*owned);
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri);
    g_free(file_uri);
    // Asks the FileManager1 service on the session bus to show and select the file, with a 5000 ms
    // timeout. Any error, the timeout included, falls back to opening the folder.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Owns the run here, so it is freed after answering on either branch.
            std::unique_ptr<RevealRun> run(static_cast<RevealRun*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
                run->respond(Reply::null());
            } else {
                if (error) g_error_free(error);
                open_folder_instead(*run);
            }
        },
        run);
    g_object_unref(bus);
}

}  // namespace

std::unique_ptr<WebView> make_gtk_webview(int& argc, char**& argv) { return std::make_unique<GtkWebView>(argc, argv); }

}  // namespace vls::window
