#!/usr/bin/env python3
"""The page's fields and selects look the same in the window as in Chromium: the same built page,
put into the same states by look_steps.js (home with a video card, settings panel), is drawn in the
test build of the window (WebKitWebDriver, under Xvfb) and in Debian's Chromium (look_chromium.mjs);
every control's fill colour, border colour and height must agree between the two pictures. The
screenshots go to PELMO_SCREENSHOTS when it names a folder.
Usage: page_look_e2e.py APP PELMO_HOST"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from webdriver_client import Driver

APP = sys.argv.pop(1)
HOST = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
STEPS = open(os.path.join(HERE, "look_steps.js"), encoding="utf-8").read()
WINDOW_NAME = "^QORVA-Pelmo - "
SLATE_950 = (2, 6, 24)
SLATE_700 = (49, 65, 85)


def pixels(png):
    """The picture as (width, rows of RGB bytes), read through ImageMagick's binary PPM."""
    ppm = subprocess.run(["convert", png, "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    magic, width, height, maxval, data = ppm.split(maxsplit=4)
    assert magic == b"P6" and maxval == b"255", magic
    width, height = int(width), int(height)
    return [data[y * width * 3:(y + 1) * width * 3] for y in range(height)]


def colour(rows, x, y):
    row = rows[int(y + 0.5)]
    x = int(x + 0.5) * 3
    return tuple(row[x:x + 3])


def close(a, b, tolerance=3):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def looks(rows, box):
    """Fill inside the top padding and the top border, both at the middle of the control."""
    middle = box["x"] + box["width"] / 2
    return {"fill": colour(rows, middle, box["y"] + 4), "border": colour(rows, middle, box["y"]),
            "height": box["height"]}


class LookLikeChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)  # WebKit may still be writing
        cls.out = os.environ.get("PELMO_SCREENSHOTS") or os.path.join(cls.home.name, "shots")
        tools = os.path.join(cls.home.name, ".local/share/com.qorva.pelmo/tools")
        # With the node that the page's tools run with.
        with_node = os.path.join(HERE, "..", "..", "scripts", "with-node.sh")
        run = subprocess.run([with_node, "node", os.path.join(HERE, "look_chromium.mjs"), cls.out, tools],
                             env=dict(os.environ, PELMO_HOST=HOST), capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            raise AssertionError("Chromium side failed:\n" + run.stderr)
        cls.chromium = json.loads(run.stdout)
        cls.driver = Driver(APP, cls.home.name)

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.home.cleanup()

    def window_picture(self, state):
        """A screenshot of the window, taken again until two in a row are the same."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", WINDOW_NAME],
                               capture_output=True, text=True).stdout.split()
        self.assertTrue(found, "no window")
        path = os.path.join(self.out, "window-%s.png" % state)
        previous = None
        deadline = time.time() + 10
        while time.time() < deadline:
            subprocess.run(["import", "-window", found[0], path], check=True)
            rows = pixels(path)
            if rows == previous:
                return rows
            previous = rows
        self.fail("the window kept changing")

    def compare(self, state):
        boxes = self.driver.run_async(STEPS, state, self.chromium["link"])
        self.assertNotIn("error", boxes)
        window = self.window_picture(state)
        chromium = pixels(os.path.join(self.out, "chromium-%s.png" % state))
        for name, box in self.chromium["boxes"][state].items():
            with self.subTest(control=name):
                ours, theirs = looks(window, boxes[name]), looks(chromium, box)
                self.assertTrue(close(theirs["fill"], SLATE_950) and close(theirs["border"], SLATE_700), theirs)
                self.assertTrue(close(ours["fill"], theirs["fill"]), (ours, theirs))
                self.assertTrue(close(ours["border"], theirs["border"]), (ours, theirs))
                self.assertAlmostEqual(ours["height"], theirs["height"], delta=0.5, msg=(ours, theirs))

    def test_1_home_with_a_video_card(self):
        self.compare("card")

    def test_2_settings_panel(self):
        self.compare("settings")


if __name__ == "__main__":
    unittest.main(verbosity=2)
