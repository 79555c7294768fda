#pragma once
// Events from any thread to the page: queued, then drained by one idle callback on the main loop
// into a single window.__pelmo.receive([...]) call, keeping only events the page listens to.
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/event_subscriptions.hpp"

namespace pelmo::shell::gtk {

class EventPump {
public:
    explicit EventPump(std::shared_ptr<EventSubscriptions> subscriptions) : subscriptions_(std::move(subscriptions)) {}

    void attach(WebKitWebView* view) { view_ = view; }

    // Any thread.
    void push(std::string_view event, std::string payload_json);

private:
    static gboolean drain(gpointer self);

    std::shared_ptr<EventSubscriptions> subscriptions_;
    WebKitWebView* view_ = nullptr;  // main thread only
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> queue_;
    bool drain_pending_ = false;
};

// The script that hands the events (compact JSON objects) to the page.
std::string receive_script(const std::vector<std::string>& events_json);

}  // namespace pelmo::shell::gtk
