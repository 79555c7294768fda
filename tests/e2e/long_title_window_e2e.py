#!/usr/bin/env python3
"""A video whose title is 16 MiB in the real window: WebKitWebDriver drives the test build under Xvfb,
with a yt-dlp in its tools folder that answers every probe with that title. With the card shown,
select-all (Ctrl+A) and typing a new link answer at once, as they do with a short title; so do pointing
at the log line, whose tooltip then shows, and select-all with the queue row and the log line.
Usage: long_title_window_e2e.py APP"""
import json
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest
import urllib.error

from webdriver_client import Driver, free_port

APP = sys.argv.pop(1)

# Within the probe's 16 MiB cap, with room for the document's other fields.
TITLE_SIZE = 16 * 1024 * 1024 - 4096
LINK = "https://www.youtube.com/watch?v=long"
# Far above the milliseconds an answer takes; the page before the cut took minutes.
ANSWER_BOUND = 5
CONTROL = "\ue009"
SELECT_ALL = [(CONTROL, "a")]


def write_fake_ytdlp(tools, control):
    """A yt-dlp that knows its version and answers every probe with the long title's document."""
    os.makedirs(tools)
    os.makedirs(control)
    document = os.path.join(control, "long.json")
    title = ("A long title of a video " * (TITLE_SIZE // 16))[:TITLE_SIZE]
    with open(document, "w") as f:
        # A thumbnail that cannot load: the card then shows its alternative text, the title.
        thumbnail = "http://127.0.0.1:%d/none.jpg" % free_port()
        json.dump({"id": "long", "title": title, "thumbnail": thumbnail, "duration": 212, "channel": "Kênh",
                   "webpage_url": LINK, "extractor": "youtube"}, f)
        f.write("\n")
    script = os.path.join(tools, "yt-dlp")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo 2023.03.04; exit 0; fi\n"
                "exec cat '%s'\n" % document)
    os.chmod(script, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)


class LongTitleInTheWindow(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pelmo-long-title-")
        self.addCleanup(shutil.rmtree, self.home)
        write_fake_ytdlp(os.path.join(self.home, ".local/share/com.qorva.pelmo/tools"),
                         os.path.join(self.home, "control"))
        self.driver = Driver(APP, self.home)
        self.addCleanup(self.driver.close)

    def js(self, script, *args, timeout=60):
        return self.driver.script(script, *args, timeout=timeout)

    def wait_for(self, expression):
        return self.driver.wait_for(expression, timeout=60)

    def answers_soon(self, what, *sources, watch=0):
        """The actions (WebDriver input sources) are handled and the page then answers a script, each
        within the bound, and so does every script run for `watch` seconds after them."""
        path = "/session/%s/actions" % self.driver.session
        start = time.time()
        try:
            self.driver.request("POST", path, {"actions": list(sources)}, timeout=ANSWER_BOUND)
            self.assertLess(time.time() - start, ANSWER_BOUND, what)
            end = time.time() + watch
            while True:
                start = time.time()
                self.assertEqual(self.js("return 'answered'", timeout=ANSWER_BOUND), "answered")
                self.assertLess(time.time() - start, ANSWER_BOUND, what)
                if time.time() >= end:
                    break
        except (TimeoutError, urllib.error.URLError) as error:
            self.fail("%s: no answer within %d s (%s)" % (what, ANSWER_BOUND, error))

    def analyse(self):
        self.js("document.querySelector('form button').click()")
        title = self.wait_for("document.querySelector('[data-testid=video-card] h3')?.textContent")
        alt = self.js("return document.querySelector('[data-testid=video-card] img').alt")
        for shown in (title, alt):
            self.assertTrue(shown.endswith("…") and len(shown) <= 301, shown[:80])

    def test_select_all_typing_and_pointing_with_the_title_shown(self):
        self.wait_for("document.querySelector('input[type=text]')")
        self.js("""
            const field = document.querySelector('input[type=text]');
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[0]);
            field.dispatchEvent(new Event('input', {bubbles: true}));""", LINK)
        self.wait_for("!document.querySelector('form button').disabled")
        self.analyse()

        # Select-all on the page itself, as after pressing the analyse button.
        self.js("document.activeElement.blur()")
        self.answers_soon("select-all", keys(SELECT_ALL))
        self.assertGreater(self.js("return window.getSelection().toString().length"), 0)

        # Then a new link typed over the old one (the fake yt-dlp answers it with the same video).
        self.js("document.querySelector('input[type=text]').focus()")
        typed = "https://v.test/next"
        self.answers_soon("typing", keys(SELECT_ALL + [(ch,) for ch in typed]))
        self.assertEqual(self.js("return document.querySelector('input[type=text]').value"), typed)

        # Its card added: the queue row and the log line, whose tooltip shows when pointed at.
        self.analyse()
        self.js("[...document.querySelectorAll('[data-testid=video-card] button')].pop().click()")
        self.wait_for("document.querySelector('[data-testid=log-card] button')")
        self.js("document.querySelector('[data-testid=log-card] button').click()")
        line = self.driver.request("POST", "/session/%s/element" % self.driver.session,
                                   {"using": "css selector", "value": "[data-testid=log-card] p.truncate"})
        row = self.js("return document.querySelector('[data-testid=queue-row] p').textContent")
        self.assertTrue(row.endswith("…") and len(row) <= 301, row[:80])
        # The tooltip shows about half a second after the pointer stops.
        self.answers_soon("pointing at the log line", {
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": line, "x": 0, "y": 0}]}, watch=3)
        self.js("document.activeElement.blur()")
        self.answers_soon("select-all with the row and the log line", keys(SELECT_ALL))


def keys(presses):
    """A keyboard input source: each press a tuple of keys held down together, then let go."""
    actions = []
    for press in presses:
        actions += [{"type": "keyDown", "value": key} for key in press]
        actions += [{"type": "keyUp", "value": key} for key in reversed(press)]
    return {"type": "key", "id": "keyboard", "actions": actions}

if __name__ == "__main__":
    unittest.main(verbosity=2)
