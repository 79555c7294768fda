#!/usr/bin/env python3
"""Bridge round trip page -> C++ -> page: 1,000 sequential calls of a synchronous command from the
page of the test build, timed in the page. Usage (under Xvfb): round_trip.py AUTOMATION_APP

WebKit rounds performance.now() down to whole milliseconds outside cross-origin isolation, so each
call starts on a clock tick and its end is placed inside its tick by spinning to the next tick and
counting loop turns against a calibrated rate."""
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver_client import Driver  # noqa: E402

PAGE_SCRIPT = """
const done = arguments[arguments.length - 1];
const handler = window.webkit.messageHandlers.pelmo;
const now = () => performance.now();
const edge = () => { const t = now(); let u; while ((u = now()) === t) {} return u; };
const spin = () => { const t = now(); let n = 0; while (now() === t) n++; return n; };
(async () => {
  for (let i = 0; i < 100; i++) await handler.postMessage({id: i, cmd: "health_check", args: {}});
  const a = edge(), b = edge(), step = b - a;
  const rates = [];
  for (let i = 0; i < 50; i++) { edge(); rates.push(spin()); }
  rates.sort((x, y) => x - y);
  const turnsPerTick = rates[rates.length >> 1];
  const times = [];
  const start = now();
  for (let i = 0; i < 1000; i++) {
    const t0 = edge();
    await handler.postMessage({id: i, cmd: "health_check", args: {}});
    const t1 = now();
    const rest = Math.min(spin() / turnsPerTick, 1);
    times.push(t1 + step * (1 - rest) - t0);
  }
  done({times, step, total: now() - start});
})();
"""


def main():
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as home:
        driver = Driver(sys.argv[1], home)
        try:
            result = driver.run_async(PAGE_SCRIPT)
        finally:
            driver.close()
    times = sorted(result["times"])
    print("round_trip_calls %d (clock step %.3f ms)" % (len(times), result["step"]))
    print("round_trip_median_ms %.3f" % statistics.median(times))
    print("round_trip_p99_ms %.3f" % times[int(len(times) * 0.99) - 1])


if __name__ == "__main__":
    main()
