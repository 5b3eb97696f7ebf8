#pragma once
// Which page of the window a call came from. Every document the web view
// loads is a new page, and a page whose process has ended is gone; the
// answers and the events of a call reach the page that made it and no page
// after it. Whoever set up the calls is told when a page has gone, so that
// what the page started for its own steps can end with it. Independent of
// the toolkit.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/events.hpp"

namespace vls::window {

class PageScope {
public:
    // Runs `work` on the UI thread; any thread may call it.
    using Post = std::function<void(std::function<void()> work)>;
    // Runs a script in the page shown (UI thread).
    using Evaluate = std::function<void(const std::string& script)>;

    PageScope(Post post, Evaluate evaluate);
    ~PageScope();
    PageScope(const PageScope&) = delete;
    PageScope& operator=(const PageScope&) = delete;

    // UI thread. Called once a page has gone, before anything of the next.
    void set_page_gone(std::function<void()> gone) { gone_ = std::move(gone); }

    // UI thread: a new document was committed; the page before it is gone.
    void begin_page();
    // UI thread: the page's process ended.
    void end_page();
    // UI thread: whether a page is shown, and its number.
    bool shown() const { return shown_; }
    std::uint64_t page() const { return page_; }

    // UI thread, for a call that the page shown made. Its answer settles
    // call `id` of that page only.
    Responder answer_to(std::uint64_t id);
    // Where the jobs of a call that the page shown made emit; only that page
    // hears them. The sink lives as long as this scope.
    EventSink& events();

private:
    class PageEvents;
    void leave_page();
    // Runs `script` on the UI thread if page `page` is still the one shown.
    void deliver(std::uint64_t page, std::string script);

    Post post_;
    Evaluate evaluate_;
    std::function<void()> gone_;
    std::uint64_t page_ = 0;
    bool shown_ = false;
    // One sink per page, kept for the scope's life: a job of a page long gone
    // may still hold its own. A page is a load of the interface, so there
    // are a handful of them.
    std::deque<std::unique_ptr<PageEvents>> sinks_;
};

}  // namespace vls::window
