#pragma once
#include <chrono>
#include <filesystem>

#include "app/app_handle.hpp"
#include "models/tool_state.hpp"

namespace pelmo::app {

// The limit of open files raised to the hard one, log set-up, old-log clean-up, tool bootstrap and
// registration of AppState. Never fails.
void start_up_hook(AppHandle& app);

// Deletes regular files in `logs_dir` modified strictly before `cutoff`; links and folders stay.
void delete_old_logs(const std::filesystem::path& logs_dir, std::chrono::system_clock::time_point now);

// The status kept when the bootstrap fails: neither tool ready, both errors `failure`.
models::ToolStatus fallback_tool_status(const std::string& failure);

inline constexpr std::chrono::seconds kLogRetention{604800};

}  // namespace pelmo::app
