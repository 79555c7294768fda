#pragma once

namespace pelmo::app {

// The end of a run in every shell (the window closed, pelmo-host at the end of its input): no
// download starts any more, the running ones are stopped with everything they started (yt-dlp's
// whole process group, ffmpeg included) and reaped, each is waited for (for a bounded time) while
// it moves out a finished file or removes its private folder, the folders of those that do not
// end in time are removed unless a move is under way in them, removals of stopped downloads still
// under way are waited for, the queued log lines are written (for a bounded time), then the
// process ends at once with status 0.
// Nothing else of ours runs at exit: worker threads are left as they are.
[[noreturn]] void quit();

}  // namespace pelmo::app
