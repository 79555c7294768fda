#pragma once

namespace pelmo::app {

// The end of a run in every shell (the window closed, pelmo-host at the end of its input): the
// running downloads are stopped with everything they started (yt-dlp's whole process group,
// ffmpeg included) and reaped, their private folders are removed with what they hold, removals of
// stopped downloads still under way are waited for, the queued log lines are written (for a
// bounded time), then the process ends at once with status 0.
// Nothing else of ours runs at exit: worker threads are left as they are.
[[noreturn]] void quit();

}  // namespace pelmo::app
