#!/usr/bin/env python3
"""Bridge round trip page -> C++ -> page: 2,000 sequential calls of health_check from the page,
after 200 warm-up calls, timed in the page, each made as the page's bridge makes it (the request's
JSON text out, a place kept for an answer that comes later, the answer's JSON text parsed). Every application named on the command line is
driven by WebKitWebDriver with the same script. They run side by side and take turns in slices of
100 calls (the order flips every slice), so that the load of a shared machine falls on all of
them alike; RUNS repeats the whole with fresh processes, and the ratios to the first application
are taken run by run.
Usage (under Xvfb): round_trip.py [--runs N] NAME=APP...

WebKit rounds performance.now() to whole milliseconds, so a slice is timed as a whole and the
figure is the mean time of a call."""
import argparse
import statistics
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver_client import Driver  # noqa: E402

WARM_UP = 200
CALLS = 2000
SLICE = 100
SLICE_SCRIPT = """
const [calls, done] = arguments;
const handler = window.webkit.messageHandlers.pelmo;
const waiting = new Map();
(async () => {
  const start = performance.now();
  for (let i = 0; i < calls; i++) {
    const later = new Promise((resolve) => waiting.set(i, resolve));
    const text = await handler.postMessage(JSON.stringify({id: i, cmd: "health_check", args: {}}));
    text === null ? await later : JSON.parse(text);
    waiting.delete(i);
  }
  done(performance.now() - start);
})();
"""


def run(apps):
    """The time of every slice, for each application, measured side by side."""
    homes = [tempfile.TemporaryDirectory(ignore_cleanup_errors=True) for _ in apps]
    drivers = []
    try:
        for (_, app), home in zip(apps, homes):
            drivers.append(Driver(app, home.name))
        for driver in drivers:
            driver.run_async(SLICE_SCRIPT, WARM_UP)
        slices = [[] for _ in apps]
        for n in range(CALLS // SLICE):
            order = range(len(apps)) if n % 2 == 0 else reversed(range(len(apps)))
            for i in order:
                slices[i].append(drivers[i].run_async(SLICE_SCRIPT, SLICE))
        return slices
    finally:
        for driver in drivers:
            driver.close()
        for home in homes:
            home.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("apps", nargs="+", help="NAME=APP")
    options = parser.parse_args()
    apps = [entry.split("=", 1) for entry in options.apps]
    runs = []
    for number in range(options.runs):
        slices = run(apps)
        runs.append(slices)
        print("run %d: %s" % (number + 1, "  ".join("%s %.3f ms" % (name, sum(times) / CALLS)
                                                    for (name, _), times in zip(apps, slices))), flush=True)
    for i, (name, _) in enumerate(apps):
        print("round_trip_%s_ms %.3f (median of %d runs of %d calls)"
              % (name, statistics.median(sum(r[i]) / CALLS for r in runs), len(runs), CALLS))
    # Against the first application, run by run: one process can be slower than another of the same
    # program for a whole run, so only the median of many runs says much on a loaded machine.
    for i, (name, _) in enumerate(apps[1:], start=1):
        ratios = [sum(r[i]) / sum(r[0]) for r in runs]
        print("round_trip_ratio_%s_to_%s %.2f (median of %d runs: %s)"
              % (name, apps[0][0], statistics.median(ratios), len(ratios), ", ".join("%.2f" % x for x in ratios)))


if __name__ == "__main__":
    main()
