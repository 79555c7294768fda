#!/usr/bin/env python3
"""Late answers in the real window: WebKitWebDriver drives the test build under Xvfb, with a yt-dlp in
its tools folder that answers a probe after the delay its link names. WebKit drops the shared JS
context it converts replies in after 10 s without bridge traffic; an answer that comes later than that,
and the quiet after it, must leave the window working and every answer whole and in its own call.
Usage: late_answer_window_e2e.py APP
       late_answer_window_e2e.py APP --soak CYCLES DELAY QUIET [TRAFFIC_MS]
The second form runs CYCLES of a probe answered after DELAY s followed by QUIET s without traffic (with
a health_check every TRAFFIC_MS while the probe runs, when given) and says after which cycle the
window died, if it did; APP may be a wrapper that runs the test build under a debugger."""
import json
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest
import urllib.error

from webdriver_client import POST, Driver

APP = sys.argv.pop(1)
HEALTHY = "Backend đang hoạt động."
# WebKit lets its shared JS context go after 10 s without bridge traffic.
PAST_CONTEXT = 12


# A title with what a script that carries the answer could take for its own: line and paragraph
# separators, a closing script tag, an escaped NUL, lone surrogates (escaped, as yt-dlp writes them), a
# pair, quotes, backslashes and a template's marks; and the title the page must get (each lone
# surrogate replaced, as for every text of the page).
ODD_TITLE_JSON = '"a\u2028b\u2029c</script><!-- d\\u0000e\\ud800f\\udc00g\\ud83d\\ude00h\\"\\\\ i\'${j}` \\u2028k"'
ODD_TITLE = "a\u2028b\u2029c</script><!-- d\x00e\ufffdf\ufffdg\U0001F600h\"\\ i'${j}` \u2028k"
ODD_DOCUMENT = ('{"id":"odd","title":%s,"duration":1,"channel":"c","webpage_url":"https://example.com/odd-text",'
                '"extractor":"generic"}\n' % ODD_TITLE_JSON)


def write_fake_ytdlp(tools):
    """A yt-dlp that knows its version and answers a probe of a link ending in delay=S after S seconds
    with one JSON document naming that link; like the real one, it prints nothing before."""
    os.makedirs(tools)
    script = os.path.join(tools, "yt-dlp")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nif [ "$1" = "--version" ]; then echo 2023.03.04; exit 0; fi\n'
                'for arg; do link=$arg; done\n'
                'case "$link" in *odd-text) exec cat "$0.odd.json";; esac\n'
                'sleep "${link##*delay=}"\n'
                'printf \'{"id":"late","title":"late %s","duration":1,"channel":"c","webpage_url":"%s",'
                '"extractor":"generic"}\\n\' "$link" "$link"\n')
    with open(script + ".odd.json", "w", encoding="utf-8") as f:
        f.write(ODD_DOCUMENT)
    os.chmod(script, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)


def link(delay):
    return "https://example.com/watch?delay=%s" % delay


def start(home):
    write_fake_ytdlp(os.path.join(home, ".local/share/com.qorva.pelmo/tools"))
    driver = Driver(APP, home)
    driver.set_script_timeout(120)
    return driver


def probe(driver, request_id, delay, traffic_ms=0):
    """A probe answered after `delay` s; with `traffic_ms`, a health_check every so often meanwhile.
    {"answer": the probe's answer, "chatter": the health_checks' answers, "late": whether the probe's
    answer came after WebKit's reply}."""
    return driver.run_async(POST + """
        const [id, url, traffic, done] = arguments;
        const chatter = [];
        const timer = traffic ? setInterval(() => chatter.push(post(id + 1 + chatter.length, "health_check", {})), traffic)
                              : null;
        post(id, "analyze_video", {url}).then(async (answer) => {
          clearInterval(timer);
          done({answer, chatter: await Promise.all(chatter), late: pelmo.e2eLate.has(id)});
        });""", request_id, link(delay), traffic_ms)


def probe_answer(request_id, delay):
    return {"id": request_id, "ok": True,
            "value": {"id": "late", "title": "late " + link(delay), "thumbnail": "", "duration": 1.0, "channel": "c",
                      "webpage_url": link(delay)}}


class LateAnswersInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="pelmo-late-answer-")
        cls.driver = start(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def assert_probe(self, got, request_id, delay):
        self.assertEqual(got["answer"], probe_answer(request_id, delay))
        # Never through a reply made after the handler returned.
        self.assertTrue(got["late"])
        for answer in got["chatter"]:
            self.assertEqual((answer["ok"], answer["value"]), (True, HEALTHY), answer)
        self.assertEqual(len({a["id"] for a in got["chatter"]}), len(got["chatter"]))

    def test_1_answer_after_the_context_went_then_quiet_then_calls_again(self):
        self.assert_probe(probe(self.driver, 100, PAST_CONTEXT), 100, PAST_CONTEXT)
        # Quiet past WebKit's 10 s again: the window crashed here when the late answer was made in the
        # context WebKit had dropped.
        time.sleep(PAST_CONTEXT)
        self.assertEqual(self.driver.call("health_check"), {"id": 41, "ok": True, "value": HEALTHY})
        self.assert_probe(probe(self.driver, 200, 1), 200, 1)
        self.assert_probe(probe(self.driver, 300, 2, traffic_ms=100), 300, 2)

    def test_2_late_and_prompt_answers_interleaved(self):
        requests = [(1, "analyze_video", {"url": link(3)}), (2, "analyze_video", {"url": link(1)}),
                    (3, "health_check", {}), (4, "install_tool", {}), (5, "analyze_video", {"url": link(0)}),
                    (6, "get_queue", {}), (7, "analyze_video", {"url": "  "})]
        got = self.driver.calls(requests)
        answers = {answer["id"]: answer for answer in got["answers"]}
        self.assertEqual([a["id"] for a in got["answers"]], [r[0] for r in requests])
        self.assertEqual(answers[1], probe_answer(1, 3))
        self.assertEqual(answers[2], probe_answer(2, 1))
        self.assertEqual(answers[5], probe_answer(5, 0))
        self.assertEqual(answers[3], {"id": 3, "ok": True, "value": HEALTHY})
        self.assertEqual(answers[6], {"id": 6, "ok": True, "value": []})
        self.assertFalse(answers[4]["ok"])
        self.assertTrue(answers[4]["error"].startswith("invalid args `tool` for command `install_tool`"), answers[4])
        self.assertEqual(answers[7], {"id": 7, "ok": False, "error": "URL is empty"})
        # What answers within the handler comes with WebKit's reply; a probe's work, later.
        self.assertEqual(set(got["late"]) & {3, 6}, set())
        self.assertLessEqual({1, 2}, set(got["late"]))
        # The slower probes answer after the quicker ones sent after them.
        order = got["order"]
        self.assertLess(order.index(5), order.index(2))
        self.assertLess(order.index(2), order.index(1))

    def test_3_a_reloaded_page_gets_no_answer_asked_before(self):
        # The new page reuses the ids of the old one: the old page's probe, answered while the new
        # page waits on the same id, would be taken for the new one's answer.
        self.driver.script(POST + "post(1, 'analyze_video', {url: arguments[0]}); window.__old = true;", link(5))
        self.driver.script("location.reload()")
        self.driver.wait_for("document.readyState === 'complete' && !window.__old")
        got = self.driver.calls([(1, "analyze_video", {"url": link(8)})])
        self.assertEqual(got["answers"], [probe_answer(1, 8)])
        self.assertEqual(self.driver.call("health_check"), {"id": 41, "ok": True, "value": HEALTHY})

    def test_4_outside_text_arrives_unit_for_unit_among_other_answers(self):
        # A late answer goes inside a script the page evaluates: each UTF-16 unit of the title must
        # come as the text gives it, and the answers drained with it each to its own call.
        odd = "https://example.com/odd-text"
        got = self.driver.run_async(POST + """
            const [odd, others, done] = arguments;
            const units = (text) => Array.from({length: text.length}, (_, i) => text.charCodeAt(i));
            Promise.all([post(500, "analyze_video", {url: odd}),
                         ...others.map((url, i) => post(501 + i, "analyze_video", {url}))]).then(([answer, ...rest]) =>
              done({title: units(answer.value.title), answer: {...answer, value: {...answer.value, title: ""}},
                    rest, late: pelmo.e2eLate.has(500)}));""", odd, [link(0)] * 4)
        expected = list(memoryview(ODD_TITLE.encode("utf-16-le")).cast("H"))
        self.assertEqual(got["title"], expected)
        self.assertEqual(got["answer"], {"id": 500, "ok": True, "value": {
            "id": "odd", "title": "", "thumbnail": "", "duration": 1.0, "channel": "c", "webpage_url": odd}})
        self.assertTrue(got["late"])
        self.assertEqual(got["rest"], [probe_answer(501 + i, 0) for i in range(4)])


def soak(cycles, delay, quiet, traffic_ms):
    home = tempfile.mkdtemp(prefix="pelmo-late-soak-")
    driver = start(home)
    try:
        for cycle in range(1, cycles + 1):
            began = time.time()
            try:
                got = probe(driver, cycle * 1000, delay, traffic_ms)
                whole = got["answer"] == probe_answer(cycle * 1000, delay) and all(
                    a["ok"] and a["value"] == HEALTHY for a in got["chatter"])
                answered = time.time() - began
                time.sleep(quiet)
                alive = driver.call("health_check") == {"id": 41, "ok": True, "value": HEALTHY}
            except (OSError, urllib.error.URLError, KeyError, TypeError) as error:
                print("cycle %d: the window is gone (%s)" % (cycle, error), flush=True)
                return 1
            print("cycle %d: answer after %.1f s %s, %d other calls, window %s after %d s of quiet"
                  % (cycle, answered, "whole" if whole else "WRONG: %s" % json.dumps(got)[:300],
                     len(got["chatter"]), "alive" if alive else "NOT ANSWERING", quiet), flush=True)
            if not (whole and alive):
                return 1
        return 0
    finally:
        try:
            driver.close()
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--soak":
        args = [int(a) for a in sys.argv[2:]]
        sys.exit(soak(args[0], args[1], args[2], args[3] if len(args) > 3 else 0))
    unittest.main(verbosity=2)
