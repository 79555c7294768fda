#!/usr/bin/env python3
"""The bridge end to end in a real window: WebKitWebDriver drives the test build of the
application, whose page calls commands, subscribes to events from a worker thread and is refused an
operation it has no grant for. Run under Xvfb. Usage: bridge_e2e.py APP CLOSE_WINDOW"""
import json
import subprocess
import sys
import threading
import time
import tempfile
import unittest

from webdriver_client import Driver

APP = sys.argv.pop(1)
CLOSE_WINDOW = sys.argv.pop(1)


class BridgeEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)  # WebKit may still be writing
        cls.driver = Driver(APP, cls.home.name)

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.home.cleanup()

    def test_page_is_the_embedded_one(self):
        url = self.driver.request("GET", "/session/%s/url" % self.driver.session)
        self.assertEqual(url, "pelmo://localhost/index.html")
        title = self.driver.request("GET", "/session/%s/title" % self.driver.session)
        self.assertEqual(title, "QORVA-Pelmo")

    def test_own_command_answers(self):
        self.assertEqual(self.driver.call("health_check"), {"id": 41, "ok": True, "value": "Backend đang hoạt động."})
        self.assertEqual(self.driver.call("no_such_command"),
                         {"id": 41, "ok": False, "error": "Command no_such_command not found"})

    def test_request_that_is_not_text_is_refused(self):
        answer = self.driver.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.pelmo.postMessage({id: 5, cmd: 'health_check', args: {}}).then(done);")
        self.assertEqual(json.loads(answer), {"id": None, "ok": False, "error": "invalid request: not a JSON value"})

    def test_asynchronous_command_answers_later(self):
        # Decoding the arguments of an asynchronous command already runs on the async run time, so
        # this answer comes back from a worker thread without touching the network.
        answer = self.driver.call("install_tool")
        self.assertEqual(answer["id"], 41)
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith("invalid args `tool` for command `install_tool`"), answer)

    def test_shell_operations(self):
        self.assertEqual(self.driver.call("plugin:app|version"), {"id": 41, "ok": True, "value": "0.1.1"})
        self.assertEqual(self.driver.call("plugin:updater|check"),
                         {"id": 41, "ok": False, "error": "Command plugin:updater|check not allowed by ACL"})
        self.assertEqual(self.driver.call("plugin:window|close"),
                         {"id": 41, "ok": False, "error": "Command plugin:window|close not allowed by ACL"})
        self.assertEqual(self.driver.call("plugin:app|name"),
                         {"id": 41, "ok": False, "error": "Command plugin:app|name not found"})

    def test_events_from_a_worker_reach_only_subscribers(self):
        got = self.driver.run_async("""
            const done = arguments[arguments.length - 1];
            const post = async (cmd, args) =>
              JSON.parse(await window.webkit.messageHandlers.pelmo.postMessage(JSON.stringify({id: 7, cmd, args})));
            const batches = [];
            window.__pelmo = {receive: (events) => batches.push(events)};
            (async () => {
              const listen = await post("plugin:event|listen",
                                        {event: "e2e-tick", target: {kind: "Any"}, handler: 3});
              const heard = () => batches.reduce((n, b) => n + b.length, 0);
              for (const end = Date.now() + 20000; heard() <= 3 && Date.now() < end;)
                await new Promise((r) => setTimeout(r, 20));
              const unlisten = await post("plugin:event|unlisten", {event: "e2e-tick", eventId: 3});
              await new Promise((r) => setTimeout(r, 100));
              const settled = batches.length;
              await new Promise((r) => setTimeout(r, 300));
              done({listen, unlisten, batches, after: batches.length - settled});
            })();""")
        self.assertEqual(got["listen"], {"id": 7, "ok": True, "value": 3})
        self.assertEqual(got["unlisten"], {"id": 7, "ok": True, "value": None})
        events = [e for batch in got["batches"] for e in batch]
        self.assertGreater(len(events), 3)
        self.assertTrue(all(e["event"] == "e2e-tick" and isinstance(e["payload"]["n"], int) for e in events), events)
        numbers = [e["payload"]["n"] for e in events]
        self.assertEqual(numbers, sorted(numbers))
        self.assertEqual(got["after"], 0, "events kept coming after unlisten")

    def test_deep_arguments_are_answered_and_the_window_goes_on(self):
        # The request travels as text, so the depth reaches our own reading whole, as in pelmo-host.
        got = self.driver.run_async("""
            const done = arguments[arguments.length - 1];
            const deep = "[".repeat(140000) + "]".repeat(140000);
            const post = (args) => window.webkit.messageHandlers.pelmo
              .postMessage(`{"id":9,"cmd":"get_queue","args":${args}}`).then(JSON.parse);
            (async () => {
              let answer;
              try { answer = await post(`{"x":${deep}}`); } catch (e) { answer = {rejected: String(e)}; }
              done({answer, after: await post("{}")});
            })();""")
        self.assertEqual(got["answer"], {"id": None, "ok": False,
                                         "error": "invalid request: nested more than 128 levels deep"})
        self.assertEqual(got["after"], {"id": 9, "ok": True, "value": []})

    def test_folder_picker_closed_answers_null(self):
        title = "Pelmo e2e folder"
        closed = []

        def close_dialog():
            deadline = time.time() + 20
            while time.time() < deadline:
                found = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True)
                if found.stdout.strip():
                    subprocess.run([CLOSE_WINDOW, found.stdout.split()[0]], check=True)
                    closed.append(True)
                    return
                time.sleep(0.1)

        closer = threading.Thread(target=close_dialog)
        closer.start()
        answer = self.driver.call("plugin:dialog|open", {"options": {"directory": True, "multiple": False, "title": title}})
        closer.join()
        self.assertEqual(closed, [True], "no dialog titled %r appeared" % title)
        self.assertEqual(answer, {"id": 41, "ok": True, "value": None})

    def test_foreign_pages_are_never_loaded(self):
        self.driver.run_async("""
            const done = arguments[arguments.length - 1];
            const frame = document.createElement("iframe");
            frame.src = "http://127.0.0.1:9/";
            document.body.appendChild(frame);
            setTimeout(() => { window.location.href = "http://127.0.0.1:9/"; setTimeout(done, 300); }, 200);""")
        url = self.driver.request("GET", "/session/%s/url" % self.driver.session)
        self.assertEqual(url, "pelmo://localhost/index.html")


if __name__ == "__main__":
    unittest.main(verbosity=2)
