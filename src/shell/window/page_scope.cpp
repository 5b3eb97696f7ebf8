#include "shell/window/page_scope.hpp"

#include <utility>

#include "shell/window/bridge.hpp"

namespace vls::window {

class PageScope::PageEvents final : public EventSink {
public:
    PageEvents(PageScope& scope, std::uint64_t page) : scope_(scope), page_(page) {}
    std::uint64_t page() const { return page_; }
    void emit(std::string_view event, const std::string& payload_json) override {
        scope_.deliver(page_, emit_script(event, payload_json));
    }

private:
    PageScope& scope_;
    const std::uint64_t page_;
};

PageScope::PageScope(Post post, Evaluate evaluate) : post_(std::move(post)), evaluate_(std::move(evaluate)) {}

PageScope::~PageScope() = default;

void PageScope::leave_page() {
    if (!shown_) return;
    shown_ = false;
    // Nothing meant for the page that went may reach whatever is drawn
    // until the next page commits, nor that page.
    ++page_;
    if (gone_) gone_();
}

void PageScope::begin_page() {
    leave_page();
    ++page_;
    shown_ = true;
}

void PageScope::end_page() { leave_page(); }

void PageScope::deliver(std::uint64_t page, std::string script) {
    post_([this, page, script = std::move(script)]() {
        if (shown_ && page == page_) evaluate_(script);
    });
}

Responder PageScope::answer_to(std::uint64_t id) {
    // Call ids start again with every page; an answer meant for a page that
    // has since been replaced must not settle a call of the new page that
    // happens to bear the same id.
    return [this, id, page = page_](const Reply& reply) { deliver(page, settle_script(id, reply)); };
}

EventSink& PageScope::events() {
    if (sinks_.empty() || sinks_.back()->page() != page_) sinks_.push_back(std::make_unique<PageEvents>(*this, page_));
    return *sinks_.back();
}

}  // namespace vls::window
