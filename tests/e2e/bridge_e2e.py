#!/usr/bin/env python3
"""The bridge end to end in a real window: WebKitWebDriver drives the test build of the
application, whose page calls commands, subscribes to events from a worker thread and is refused an
operation it has no grant for. Run under Xvfb. Usage: bridge_e2e.py APP"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

APP = sys.argv.pop(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, home):
        self.port = free_port()
        env = dict(os.environ, HOME=home, WEBKIT_DISABLE_COMPOSITING_MODE="1", GSETTINGS_BACKEND="memory")
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env.pop(name, None)
        self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                self.request("GET", "/status")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": APP, "args": []}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as resp:
            return json.loads(resp.read())["value"]

    def run_async(self, script, *args):
        return self.request("POST", "/session/%s/execute/async" % self.session, {"script": script, "args": list(args)})

    def call(self, cmd, args=None):
        # Resolves with the answer object, or with {"rejected": text} when the promise fails.
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.pelmo.postMessage({id: 41, cmd: arguments[0], args: arguments[1]})"
            ".then(done, (e) => done({rejected: String(e)}));",
            cmd, args or {})

    def close(self):
        try:
            self.request("DELETE", "/session/%s" % self.session)
        except urllib.error.HTTPError:
            pass  # closing the session closes the window, which ends the application at once
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class BridgeEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        cls.driver = Driver(cls.home.name)
        # The page is ours and loaded; the first requests wait until the start-up hook has run.
        deadline = time.time() + 30
        while cls.driver.request("POST", "/session/%s/execute/sync" % cls.driver.session,
                                 {"script": "return document.readyState", "args": []}) != "complete":
            if time.time() > deadline:
                raise AssertionError("the page did not load")
            time.sleep(0.1)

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
            const post = (cmd, args) => window.webkit.messageHandlers.pelmo.postMessage({id: 7, cmd, args});
            const batches = [];
            window.__pelmo = {receive: (events) => batches.push(events)};
            (async () => {
              const listen = await post("plugin:event|listen",
                                        {event: "e2e-tick", target: {kind: "Any"}, handler: 3});
              await new Promise((r) => setTimeout(r, 400));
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
