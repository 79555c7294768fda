#pragma once
// Events and late answers from any thread to the page: queued, then drained by one idle callback on the
// main loop into a single window.__pelmo.receive([...]) call, keeping only events the page listens to
// and answers owed to the document now shown.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/event_subscriptions.hpp"

namespace pelmo::shell::gtk {

class EventPump {
public:
    explicit EventPump(std::shared_ptr<EventSubscriptions> subscriptions) : subscriptions_(std::move(subscriptions)) {}

    // Main thread. A new document in `view` starts without subscriptions and is owed no answer.
    void attach(WebKitWebView* view);

    // Main thread: the document now shown, as a number that changes with each new one.
    std::uint64_t document() const { return document_; }

    // Any thread.
    void push(std::string_view event, std::string payload_json);
    // Any thread: an answer's JSON text, for the document that asked.
    void push_answer(std::uint64_t document, std::string answer_json);

private:
    struct Queued {
        std::string event;  // empty for an answer
        std::string json;   // the event's payload, or the whole answer
        std::uint64_t document = 0;
    };

    void enqueue(Queued item);
    static gboolean drain(gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    std::shared_ptr<EventSubscriptions> subscriptions_;
    WebKitWebView* view_ = nullptr;  // main thread only
    std::uint64_t document_ = 0;     // main thread only
    std::mutex mutex_;
    std::vector<Queued> queue_;
    bool drain_pending_ = false;
};

// The script that hands the items (events and answers, compact JSON objects) to the page.
std::string receive_script(const std::vector<std::string>& items_json);

}  // namespace pelmo::shell::gtk
