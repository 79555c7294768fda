/*
 * Keeps, under one mutex, a set of handler numbers per event name; an event has a listener exactly
 * while its name is in the map.
 */
#include "shell/event_subscriptions.hpp"

namespace pelmo::shell {

void EventSubscriptions::listen(std::string_view event, std::int64_t handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::string(event)].insert(handler);
}

void EventSubscriptions::unlisten(std::string_view event, std::int64_t handler) {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(event);
    if (it == handlers_.end()) return;
    it->second.erase(handler);
    // An emptied set must go with its name, because has_listener looks only for the name.
    if (it->second.empty()) handlers_.erase(it);
}

bool EventSubscriptions::has_listener(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return handlers_.find(event) != handlers_.end();
}

void EventSubscriptions::clear() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
}

}  // namespace pelmo::shell
