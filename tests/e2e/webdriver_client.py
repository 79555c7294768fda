"""A small WebDriver client for WebKitWebDriver driving a test build of the application: starts the
driver on a free loopback port with the application as its browser, and runs scripts in the page."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


# Posts a request as the page's bridge does: the reply is the answer's JSON text, or null when the
# answer comes later through window.__pelmo.receive, where it is taken by its id before the page's own
# bridge sees the rest. `post(id, cmd, args)` resolves with the answer object, or {"rejected": text};
# `pelmo.e2eLate` holds the ids whose answer came later.
POST = """
const pelmo = window.__pelmo = window.__pelmo ?? {};
if (!pelmo.e2eWaiting) {
  pelmo.e2eLate = new Set();
  const waiting = pelmo.e2eWaiting = new Map();
  const receive = pelmo.receive;
  pelmo.receive = (items) => receive?.((items ?? []).filter((item) => {
    const take = item && !("event" in item) && waiting.get(item.id);
    if (take) {
      waiting.delete(item.id);
      take(item);
    }
    return !take;
  }));
}
const post = (id, cmd, args) => {
  const later = new Promise((resolve) => pelmo.e2eWaiting.set(id, resolve));
  return window.webkit.messageHandlers.pelmo.postMessage(JSON.stringify({id, cmd, args}))
    .then((text) => (text === null ? (pelmo.e2eLate.add(id), later) : JSON.parse(text)), (e) => ({rejected: String(e)}))
    .finally(() => pelmo.e2eWaiting.delete(id));
};
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def processes_of(home):
    """The running processes whose environment sets HOME to `home`: the application the driver started
    there and its web processes. A zombie shows no environment."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("HOME=%s" % home).encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def wait_until_gone(home, timeout):
    deadline = time.time() + timeout
    while processes_of(home) and time.time() < deadline:
        time.sleep(0.05)
    return not processes_of(home)


class Driver:
    def __init__(self, app, home):
        self.home = home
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
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": []}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]
        # The page's first requests are answered once the start-up hook has run.
        deadline = time.time() + 30
        while self.request("POST", "/session/%s/execute/sync" % self.session,
                           {"script": "return document.readyState", "args": []}) != "complete":
            if time.time() > deadline:
                raise AssertionError("the page did not load")
            time.sleep(0.1)

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read())["value"]

    def script(self, script, *args, timeout=60):
        return self.request("POST", "/session/%s/execute/sync" % self.session,
                            {"script": script, "args": list(args)}, timeout=timeout)

    def wait_for(self, expression, timeout=20):
        """The value of a script expression, once it is truthy."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.script("return " + expression)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + expression)

    def run_async(self, script, *args):
        return self.request("POST", "/session/%s/execute/async" % self.session, {"script": script, "args": list(args)})

    def set_script_timeout(self, seconds):
        self.request("POST", "/session/%s/timeouts" % self.session, {"script": int(seconds * 1000)})

    def call(self, cmd, args=None):
        """The answer object, or {"rejected": text} when the promise fails."""
        return self.run_async(POST + "post(41, arguments[0], arguments[1]).then(arguments[arguments.length - 1]);",
                              cmd, args or {})

    def calls(self, requests):
        """Several requests [(id, cmd, args)] posted at once: {"answers": [answer per request],
        "order": [ids as their answers came], "late": [ids answered after their reply, so far]}."""
        return self.run_async(POST + """
            const done = arguments[arguments.length - 1];
            const order = [];
            Promise.all(arguments[0].map(([id, cmd, args]) => post(id, cmd, args).then((answer) => {
              order.push(id);
              return answer;
            }))).then((answers) => done({answers, order, late: [...pelmo.e2eLate]}));""", [list(r) for r in requests])

    def close(self):
        try:
            self.request("DELETE", "/session/%s" % self.session)
        except urllib.error.HTTPError:
            pass  # closing the session closes the window, which ends the application at once
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            # The application may still be ending, and writing into its home folder, or be stuck in a
            # busy web process: the folder is removed only once nothing of it runs.
            if not wait_until_gone(self.home, 10):
                for pid in processes_of(self.home):
                    os.kill(pid, signal.SIGKILL)
                wait_until_gone(self.home, 10)
