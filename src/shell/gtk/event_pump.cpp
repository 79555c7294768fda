#include "shell/gtk/event_pump.hpp"

#include "shell/bridge_protocol.hpp"
#include "utils/json_writer.hpp"

namespace pelmo::shell::gtk {

void EventPump::push(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::string(event), std::move(payload_json));
    if (drain_pending_) return;
    drain_pending_ = true;
    g_idle_add(&EventPump::drain, this);
}

gboolean EventPump::drain(gpointer data) {
    auto* self = static_cast<EventPump*>(data);
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->queue_);
        self->drain_pending_ = false;
    }
    std::vector<std::string> events;
    for (const auto& [event, payload] : batch)
        if (self->subscriptions_->has_listener(event)) events.push_back(event_json(event, payload));
    if (!events.empty() && self->view_) {
        const std::string script = receive_script(events);
        webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
}

std::string receive_script(const std::vector<std::string>& events_json) {
    return "window.__pelmo.receive(" + json::array(events_json, [](const std::string& e) { return e; }) + ");";
}

}  // namespace pelmo::shell::gtk
