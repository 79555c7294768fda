/*
 * Collects events and answers from all threads in one queue and delivers them to the page in
 * batches from the main loop. Pushing only appends and, if needed, schedules drain; the choice of
 * what the page gets is made in drain, on the main thread, where the current document and view may
 * be read.
 */
#include "shell/gtk/event_pump.hpp"

#include "shell/bridge_protocol.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::shell::gtk {

void EventPump::attach(WebKitWebView* view) {
    view_ = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(&EventPump::on_load_changed), this);
}

void EventPump::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Committed is the point where the new document replaces the old one; earlier load stages
    // still belong to the old page.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<EventPump*>(data);
    self->subscriptions_->clear();
    ++self->document_;
}

void EventPump::push(std::string_view event, std::string payload_json) {
    enqueue(Queued{std::string(event), std::move(payload_json)});
}

void EventPump::push_answer(std::uint64_t document, std::string answer_json) {
    // The empty event name marks an answer, so push needs a non-empty one.
    enqueue(Queued{std::string(), std::move(answer_json), document});
}

void EventPump::enqueue(Queued item) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    // One idle callback serves the whole queue: three pushes before it runs schedule it once and
    // give one script.
    if (drain_pending_) return;
    drain_pending_ = true;
    g_idle_add(&EventPump::drain, this);
}

gboolean EventPump::drain(gpointer data) {
    auto* self = static_cast<EventPump*>(data);
    std::vector<Queued> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->queue_);
        // Cleared under the same lock as the swap, so an item pushed from now on schedules a new
        // drain instead of being stranded.
        self->drain_pending_ = false;
    }
    std::vector<std::string> items;
    for (auto& item : batch) {
        if (item.event.empty()) {
            // A page loaded since the request shares no call with it, though it may reuse its id.
            if (item.document == self->document_) items.push_back(std::move(item.json));
        } else if (self->subscriptions_->has_listener(item.event)) {
            items.push_back(event_json(item.event, item.json));
        }
    }
    if (!items.empty() && self->view_) {
        const std::string script = receive_script(items);
        webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
}

std::string receive_script(const std::vector<std::string>& items_json) {
    return "window.__pelmo.receive(" + json::array(items_json, [](const std::string& e) { return e; }) + ");";
}

}  // namespace pelmo::shell::gtk
