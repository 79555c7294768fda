#pragma once
#include <vector>

namespace pelmo::app {

// The end of a run in every shell (the window closed, pelmo-host at the end of its input, a quit
// signal): no download starts any more, the running ones are stopped with everything they started
// (yt-dlp's whole process group, ffmpeg included) and reaped, each is waited for (for a bounded
// time) while it moves out a finished file or removes its private folder, the folders of those
// that do not end in time are removed unless a move is under way in them, removals of stopped
// downloads still under way are waited for, the queued log lines are written (for a bounded time),
// then the process ends at once with status 0.
// One quit runs, whoever asks first (the end of the input and a signal at once); a later caller
// waits for it to end the process.
// Nothing else of ours runs at exit: worker threads are left as they are.
[[noreturn]] void quit();

// The signals that end the application by a quit: SIGTERM, SIGINT and SIGHUP, less one that was
// ignored when the process started (nohup's SIGHUP, a background job's SIGINT), as asked. Read on
// the first call, which comes before anything of ours takes them.
const std::vector<int>& quit_signals();

// For a process entry without a main loop, first thing, before any thread starts: blocks the quit
// signals in this thread and so in every thread it starts, and takes them on a thread of its own:
// the first runs quit(), the same one again ends the process at once. A child process starts with them
// unblocked all the same.
void quit_on_signals();

// For a quit signal's own quit, before it begins: the same signal again ends the process at once
// (its default, and let through in the calling thread). The other quit signals do not: a session
// that ends sends SIGTERM and SIGHUP together, one request to quit.
void end_at_next_quit_signal(int sig);

}  // namespace pelmo::app
