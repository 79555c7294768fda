#pragma once
// Which events the page listens to: handler numbers per event name. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace pelmo::shell {

class EventSubscriptions {
public:
    void listen(std::string_view event, std::int64_t handler);
    void unlisten(std::string_view event, std::int64_t handler);
    bool has_listener(std::string_view event) const;
    // A new page starts with no subscriptions.
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::int64_t>, std::less<>> handlers_;
};

}  // namespace pelmo::shell
