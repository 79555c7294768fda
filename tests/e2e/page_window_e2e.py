#!/usr/bin/env python3
"""The built page in the real window: WebKitWebDriver drives the test build of the application under
Xvfb. The page renders, its footer shows both tools ready, the language switch works,
and the settings panel opens and closes. With PELMO_SCREENSHOTS=DIR each step leaves a screenshot.
Usage: page_window_e2e.py APP"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from webdriver_client import Driver

APP = sys.argv.pop(1)


class PageInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        cls.driver = Driver(APP, cls.home.name)

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.home.cleanup()

    def js(self, script, *args):
        return self.driver.script(script, *args)

    def wait_for(self, expression, timeout=20):
        return self.driver.wait_for(expression, timeout)

    def click_button(self, text):
        self.assertTrue(self.js("""
            const button = [...document.querySelectorAll('button')]
              .find((b) => b.textContent.trim() === arguments[0] || b.title === arguments[0]);
            if (button) button.click();
            return Boolean(button);""", text), "no button " + text)

    def screenshot(self, name):
        folder = os.environ.get("PELMO_SCREENSHOTS")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        time.sleep(0.3)  # let the frame reach the screen
        subprocess.run(["import", "-window", "root", os.path.join(folder, "window-%s.png" % name)], check=True)

    def footer(self):
        return self.wait_for("document.querySelector('[data-testid=readiness]') && "
                             "document.querySelector('footer').innerText.includes(':') && "
                             "document.querySelector('footer').innerText")

    def test_1_page_renders_and_footer_shows_both_tools_ready(self):
        # The build ships the machine's yt-dlp and ffmpeg beside the test build.
        status = self.driver.call("get_tool_status")["value"]
        self.assertTrue(status["yt_dlp_ready"] and status["ffmpeg_ready"], status)
        footer = self.footer()
        self.assertIn("sẵn sàng", footer)
        self.assertNotIn("thiếu", footer)
        self.assertIn("Nền tảng: " + status["platform"], footer)
        self.assertEqual(self.js("return document.querySelector('header img').naturalWidth > 0"), True)
        self.assertIn("Phân tích", self.js("return document.body.innerText"))
        self.screenshot("home-vi")

    def test_2_language_switch(self):
        self.footer()
        self.click_button("EN")
        self.wait_for("document.body.innerText.includes('Analyze')")
        self.assertIn("Platform: ", self.js("return document.querySelector('footer').innerText"))
        self.screenshot("home-en")
        self.click_button("VI")
        self.wait_for("document.body.innerText.includes('Phân tích')")

    def test_3_settings_opens_and_closes(self):
        self.footer()
        self.click_button("Cài đặt")
        form = self.wait_for("document.querySelector('[data-testid=settings-form]') && "
                             "document.querySelector('[data-testid=settings-form]').innerText")
        self.assertIn("Thư mục tải xuống mặc định", form)
        self.screenshot("settings-vi")
        self.click_button("Quay lại")
        self.wait_for("!document.querySelector('[data-testid=settings-layer]')")
        self.screenshot("closed-vi")


if __name__ == "__main__":
    unittest.main(verbosity=2)
