#!/usr/bin/python3
"""Session with a data serializer against plain libcurl on loopback nginx.

REQUESTS (10000) GETs of 1 KiB with CONCURRENCY (64) in flight, by
bench_requests (the whole library: Session, DataRequest, data serializer,
handler on its own queue) and by curl_multi_baseline (bench/urlsession),
alternating for ROUNDS (3) rounds; medians are compared. A second
yardstick is the same libcurl loop sending the session's default request
header fields (Accept-Encoding, Accept-Language, User-Agent) too, as the
library does; INSTRUCTIONS=1 compares instructions against that one. Memory per 1,000
requests in flight is the growth of the library's peak RSS from CONCURRENCY
to WIDE_CONCURRENCY (1024) in flight, scaled to 1,000.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402


def env_int(name, default):
    return int(os.environ.get(name, default))


def run_rows(argv, rounds, requests):
    rows = []
    for _ in range(rounds):
        out, _usage = harness.measure(argv)
        row = harness.json_line(out)
        if row.get("failed", 0) or row.get("ok") != requests:
            raise RuntimeError("%s: not every request succeeded: %s" % (argv[0], row))
        rows.append(row)
    return rows


def main():
    requests = env_int("REQUESTS", 10000)
    concurrency = env_int("CONCURRENCY", 64)
    wide = env_int("WIDE_CONCURRENCY", 1024)
    rounds = env_int("ROUNDS", 3)
    build_dir = os.environ.get("BUILD_DIR", os.path.join(harness.ROOT, "build", "bench"))

    harness.build(build_dir, ["curl_multi_baseline", "bench_requests"])
    baseline = os.path.join(build_dir, "bench", "urlsession", "curl_multi_baseline")
    library = os.path.join(build_dir, "bench", "requests", "bench_requests")

    summary = {"requests": requests, "concurrency": concurrency, "wide_concurrency": wide, "rounds": rounds}
    with harness.Peers() as peers:
        info = peers.info
        url = info["nginx_http"] + info["files"]["1k"]

        def argv(program, inflight, count=requests):
            return [program, "requests", "--url", url, "--requests", str(count),
                    "--concurrency", str(inflight)]

        # The session sends its default header fields with every request; the
        # second yardstick is the same loop sending them too.
        probe = harness.json_line(harness.measure(argv(library, concurrency, 100))[0])
        header_args = [arg for field in probe.get("headers", []) for arg in ("--header", field)]

        rows = {"baseline": [], "library": [], "baseline_same_headers": []}
        for _ in range(rounds):
            rows["baseline"] += run_rows(argv(baseline, concurrency), 1, requests)
            rows["library"] += run_rows(argv(library, concurrency), 1, requests)
            rows["baseline_same_headers"] += run_rows(argv(baseline, concurrency) + header_args, 1, requests)
        table = []
        for name in rows:
            for key, unit in (("requests_per_second", "req/s"), ("cpu_seconds", "s CPU"),
                              ("peak_rss_kib", "KiB peak RSS")):
                value = harness.median_of(rows[name], key)
                summary["%s_%s" % (name, key)] = value
                table.append(("%s %s" % (name, key.replace("_", " ")), float(value), unit))
        rps = harness.ratio(summary["library_requests_per_second"], summary["baseline_requests_per_second"])
        cpu = harness.ratio(summary["library_cpu_seconds"], summary["baseline_cpu_seconds"])
        summary.update(requests_ratio=rps, cpu_ratio=cpu,
                       same_headers_requests_ratio=harness.ratio(summary["library_requests_per_second"],
                                                                 summary["baseline_same_headers_requests_per_second"]),
                       same_headers_cpu_ratio=harness.ratio(summary["library_cpu_seconds"],
                                                            summary["baseline_same_headers_cpu_seconds"]))

        growth = {}
        for name, program in (("library", library), ("baseline", baseline)):
            wide_rss = harness.median_of(run_rows(argv(program, wide), rounds, requests), "peak_rss_kib")
            growth[name] = (wide_rss - summary["%s_peak_rss_kib" % name]) * 1000.0 / (wide - concurrency)
            summary["%s_wide_peak_rss_kib" % name] = wide_rss
            summary["%s_kib_per_1000_in_flight" % name] = growth[name]
        table += [("requests/s ratio (target >= 0.8)", rps, "x"),
                  ("CPU ratio", cpu, "x"),
                  ("requests/s ratio, baseline with the same headers", summary["same_headers_requests_ratio"], "x"),
                  ("CPU ratio, baseline with the same headers", summary["same_headers_cpu_ratio"], "x"),
                  ("library peak RSS at %d in flight" % wide, float(summary["library_wide_peak_rss_kib"]), "KiB"),
                  ("library memory per 1,000 in flight", growth["library"], "KiB"),
                  ("baseline memory per 1,000 in flight", growth["baseline"], "KiB")]
        table += harness.compare_instructions(
            summary, {"baseline": lambda n: argv(baseline, concurrency, n) + header_args,
                      "library": lambda n: argv(library, concurrency, n)})
        harness.show("%d GETs of 1 KiB, %d in flight, median of %d rounds (%s)"
                     % (requests, concurrency, rounds, url), table)

    print("\nsummary: " + json.dumps(summary, sort_keys=True))
    return 0


if __name__ == "__main__":
    harness.run_main(main, "bench/requests")
