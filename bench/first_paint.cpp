// Starts the application, measures the time from its start to the first paint of the page (the
// window holds more than a handful of colours), lets it idle, then reports the resident memory of
// the application and its WebKit processes. Usage: first_paint APP [IDLE_SECONDS]
// Prints: first_paint_ms N / idle_rss_kib N (app N, children N).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

// Starts the given program, then polls the X window tree every few milliseconds for a window with
// the expected title and samples its pixels until enough colours appear. The elapsed time is
// printed, and after an idle pause the memory of the program and its descendants is read from
// /proc. The program must stay alive until those readings are done, so it is ended and reaped
// last.
extern char** environ;

namespace {

// Compared byte for byte with the window's name; a changed title would never be found, and the
// wait would run to its 60 s limit.
constexpr const char* kTitle = "QORVA-Pelmo - Youtube Video Downloader";

// Searches depth first and returns 0 if no title matches. It has to go below the root's direct
// children, because a window manager may put the application's window inside a frame of its own.
Window find_window(Display* display, Window root) {
    Window parent_return, *children = nullptr;
    Window root_return;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::strcmp(name, kTitle) == 0) found = children[i];
            XFree(name);
        }
        if (!found) found = find_window(display, children[i]);
    }
    if (children) XFree(children);
    return found;
}

bool painted(Display* display, Window window) {
    XWindowAttributes attributes;
    // The image is asked for only from a viewable window: on an unmapped one XGetImage raises an X
    // error, which by default ends this process.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    std::set<unsigned long> colours;
    // Every fourth pixel both ways is enough and cheaper: 1100 by 720 gives at most 275 * 180 =
    // 49500 samples. Both loops stop at the 17th colour, so a painted page is recognised early.
    for (int y = 0; y < attributes.height && colours.size() <= 16; y += 4)
        for (int x = 0; x < attributes.width && colours.size() <= 16; x += 4) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size() > 16;
}

long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The number starts after the 6 characters of "VmRSS:"; strtol skips the blanks and stops at
    // the unit. A process that has ended gives 0.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

int parent_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in brackets and may hold blanks and brackets itself, so the last ')'
    // is the one that ends it. In "42 (a) b) S 7" the text from two characters on is "S 7", and
    // the parent is 7.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    int ppid = 0;
    std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid);
    return ppid;
}

// Every process below `root`, at any depth.
long descendants_rss(int root) {
    long total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        // Climbs from the parent, so root itself is not counted; main adds it separately. A
        // process that ends meanwhile has parent 0, which stops the climb.
        for (int p = parent_of(pid); p > 1; p = parent_of(p))
            if (p == root) {
                total += rss_kib(pid);
                break;
            }
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: first_paint APP [IDLE_SECONDS]\n");
        return 2;
    }
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "first_paint: no display\n");
        return 1;
    }
    // Taken before the spawn, so creating the process is part of the figure.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    char* child_argv[] = {argv[1], nullptr};
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    Window window = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        // Once found, the window is kept and only its pixels are checked again.
        if (!window) window = find_window(display, DefaultRootWindow(display));
        if (window && painted(display, window)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("first_paint_ms %.0f\n", paint_ms);
    std::fflush(stdout);

    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long own = rss_kib(pid);
    const long children = descendants_rss(pid);
    std::printf("idle_rss_kib %ld (app %ld, children %ld)\n", own + children, own, children);
    kill(pid, SIGTERM);
    // Reaps the program, so it has ended before this one does.
    waitpid(pid, nullptr, 0);
    XCloseDisplay(display);
    return 0;
}
