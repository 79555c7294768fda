#!/usr/bin/env python3
"""Closing the window, or a quit signal, while a download converts: the application ends with status
0 and leaves neither yt-dlp nor the ffmpeg it runs behind, running or unreaped. WebKitWebDriver
drives the test build under Xvfb with Debian's yt-dlp, and ffmpeg reading its input in real time so
that the conversion lasts.
Usage: window_quit_e2e.py APP CLOSE_WINDOW FIXTURES"""
import ctypes
import signal
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from webdriver_client import Driver

APP = sys.argv.pop(1)
CLOSE_WINDOW = sys.argv.pop(1)
FIXTURES = sys.argv.pop(1)

PR_SET_CHILD_SUBREAPER = 36


def proc_read(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def proc_read_file(path):
    with open(path, "rb") as f:
        return f.read()


def process_info(pid):
    """(name, state, parent) from /proc/PID/stat, or None once it has left the process table."""
    stat = proc_read(pid, "stat").decode(errors="replace")
    if ")" not in stat:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    state, parent = stat[stat.rindex(")") + 2:].split()[:2]
    return name, state, int(parent)


def working_folder(pid):
    try:
        return os.readlink("/proc/%d/cwd" % pid)
    except OSError:
        return ""


def processes_naming(text):
    """Running processes whose command line holds `text`, or that work in a folder whose path begins
    with it (a download runs in its folder with relative paths): {pid: name}."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (text.encode() in proc_read(int(entry), "cmdline") or
                                working_folder(int(entry)).startswith(text)):
            info = process_info(int(entry))
            if info:
                found[int(entry)] = info[0]
    return found


def wait_until(condition, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return None


def read_past(pid, path, size):
    """Whether process `pid` has read more than `size` bytes of the file `path`."""
    folder = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(folder)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(os.path.join(folder, fd)) != path:
                continue
        except OSError:
            continue
        info = proc_read(pid, "fdinfo/" + fd).decode()
        if info.startswith("pos:") and int(info.split()[1]) > size:
            return True
    return False


class WindowQuit(unittest.TestCase):
    def setUp(self):
        if not (os.path.exists("/usr/bin/yt-dlp") and os.path.exists("/usr/bin/ffmpeg")):
            self.skipTest("Debian's yt-dlp or ffmpeg is missing")
        # Orphans of our subtree come to this process, not to an init that may never reap them.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.server = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "media_server.py")],
                                       stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.server.wait)
        self.addCleanup(self.server.kill)
        self.port = int(self.server.stdout.readline())

    def new_home(self):
        """A home folder with the settings of a download into `out`, and the application started
        there by a script that keeps its exit status (the driver, its parent, reaps it)."""
        self.home = tempfile.mkdtemp(prefix="pelmo-window-quit-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(self.kill_leftovers, self.home)
        self.data = os.path.join(self.home, ".local/share/com.qorva.pelmo")
        os.makedirs(self.data)
        self.out = os.path.join(self.home, "out")
        settings = {"download_dir": self.out, "default_format": "mp3", "default_quality": "best",
                    "auto_update_ytdlp": False, "filename_template": "%(title)s.%(ext)s",
                    "check_app_update_on_startup": False}
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump(settings, f)
        self.status_file = os.path.join(self.home, "status")
        launcher = os.path.join(self.home, "launch")
        with open(launcher, "w") as f:
            f.write('#!/bin/sh\n"%s" "$@"\necho $? > "%s"\n' % (APP, self.status_file))
        os.chmod(launcher, 0o755)
        return launcher

    def kill_leftovers(self, home):
        """After a failure: nothing of this test keeps running."""
        for pid in processes_naming(home):
            os.kill(pid, 9)

    def app_pid(self):
        for pid in processes_naming(APP):
            if ("HOME=%s" % self.home).encode() in proc_read(pid, "environ").split(b"\0"):
                return pid
        return None

    def test_an_end_during_a_conversion(self):
        for end in ("close", signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(end=getattr(end, "name", end)):
                self.end_during_a_conversion(end)

    def end_during_a_conversion(self, end):
        driver = Driver(self.new_home(), self.home)
        try:
            self.convert_then_end(driver, end)
        finally:
            driver.close()

    def convert_then_end(self, driver, end):
        status = driver.call("get_tool_status")["value"]
        if not (status["yt_dlp_ready"] and status["ffmpeg_ready"]):
            self.skipTest("the test build has no shipped tools: %s" % status)
        ffmpeg = os.path.join(status["tools_dir"], "ffmpeg")
        os.remove(ffmpeg)
        shutil.copy(os.path.join(FIXTURES, "ffmpeg-realtime"), ffmpeg)

        video = {"id": "long", "title": "long", "thumbnail": "", "duration": None, "channel": "",
                 "webpage_url": "http://127.0.0.1:%d/long.m4a" % self.port}
        self.assertTrue(driver.call("add_to_queue", {"video": video, "format": "mp3", "quality": "best"})["ok"])
        self.assertTrue(driver.call("start_queue")["ok"])
        converting = wait_until(lambda: [p for p, name in processes_naming(self.out).items()
                                         if name == "ffmpeg" and b"long.mp3" in proc_read(p, "cmdline")], 60)
        self.assertTrue(converting, "no conversion started")
        # Past its start-up ffmpeg outlives a parent that dies.
        # It reads the download in yt-dlp's working folder, deep inside the private folder.
        source = os.path.join(working_folder(converting[0]), "long.m4a")
        self.assertTrue(wait_until(lambda: read_past(converting[0], source, 64 * 1024), 30))
        app = self.app_pid()
        self.assertIsNotNone(app)
        launcher = process_info(app)[2]
        running = {pid: process_info(pid) for pid in processes_naming(self.home) if pid != launcher}

        if end == "close":
            window = subprocess.run(["xdotool", "search", "--pid", str(app)], capture_output=True, text=True).stdout.split()
            self.assertTrue(window, "no window of the application")
            for wid in window:
                subprocess.run([CLOSE_WINDOW, wid], check=True)
        else:
            os.kill(app, end)

        self.assertTrue(wait_until(lambda: (process_info(app) or ("", "Z"))[1] == "Z", 10),
                        "the application still runs after %s" % end)
        # Written by the launcher once the application has ended.
        exit_status = wait_until(lambda: os.path.exists(self.status_file) and
                                 proc_read_file(self.status_file).strip(), 10)
        self.assertEqual(exit_status, b"0")
        self.assertTrue(wait_until(lambda: (process_info(launcher) or ("", "Z"))[1] == "Z", 10))
        for pid, (name, _, parent) in running.items():
            def gone():
                info = process_info(pid)
                if info is None or info[0] != name:
                    return True
                # The application reaps yt-dlp; ffmpeg, whose parent died with it, is adopted here.
                if info[1] == "Z" and info[2] == os.getpid() and parent != app:
                    os.waitpid(pid, os.WNOHANG)
                return False
            self.assertTrue(wait_until(gone, 10), "%s (%d) was left behind" % (name, pid))
        self.assertEqual(processes_naming(self.home), {})
        # The conversion's folder went with the application: the download folder is empty.
        self.assertEqual(os.listdir(self.out), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
