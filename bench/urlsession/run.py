#!/usr/bin/python3
"""The URL loading layer against plain libcurl on loopback nginx (bench/README.md).

Many small requests: bench_urlsession against curl_multi_baseline, both
printing their own requests per second, CPU seconds and peak RSS. One large
download to a file: bench_urlsession against the curl command line, both
measured from outside. Rounds alternate the two sides; medians are compared.
Without a bench_urlsession target only the baselines run.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402


def size_bytes(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("B").rstrip("I")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def env_int(name, default):
    return int(os.environ.get(name, default))


def main():
    requests = env_int("REQUESTS", 10000)
    concurrency = env_int("CONCURRENCY", 64)
    rounds = env_int("ROUNDS", 5)
    download_size = size_bytes(os.environ.get("DOWNLOAD_SIZE", "1G"))
    use_tls = os.environ.get("TLS", "0") == "1"
    build_dir = os.environ.get("BUILD_DIR", os.path.join(harness.ROOT, "build", "bench"))

    present = harness.build(build_dir, ["curl_multi_baseline"], optional=["bench_urlsession"])
    bin_dir = os.path.join(build_dir, "bench", "urlsession")
    baseline = os.path.join(bin_dir, "curl_multi_baseline")
    library = os.path.join(bin_dir, "bench_urlsession") if present else None
    if library is None:
        print("bench_urlsession is not built yet: measuring the baselines only")

    summary = {"requests": requests, "concurrency": concurrency, "rounds": rounds,
               "download_bytes": download_size, "tls": use_tls}
    with harness.Peers() as peers:
        info = peers.info
        base_url = info["nginx_https" if use_tls else "nginx_http"]
        tls_args = ["--cainfo", info["ca_cert"]] if use_tls else []

        # Many small requests.
        url = base_url + info["files"]["1k"]

        def requests_argv(program, count, *extra):
            return [program, "requests", "--url", url, "--requests", str(count),
                    "--concurrency", str(concurrency), *tls_args, *extra]

        # The layer asks for every encoding curl decodes, as the platform's
        # loader does; the plain loop asks for none. The third side is the
        # plain loop sending the same request (and decoding what it asks for).
        sides = {"baseline": (baseline,)}
        if library:
            sides["library"] = (library,)
            sides["same_request"] = (baseline, "--accept-encoding", "decodable")
        rows = {name: [] for name in sides}
        for round_no in range(rounds + 1):
            for name, program in sides.items():
                out, _usage = harness.measure(requests_argv(program[0], requests, *program[1:]))
                if round_no == 0:
                    continue  # warm-up: connections, caches, CPU frequency
                row = harness.json_line(out)
                if row.get("failed", 0) or row.get("ok") != requests:
                    raise RuntimeError("%s: not every request succeeded: %s" % (name, row))
                rows[name].append(row)
        table = []
        for name in sides:
            for key, unit, best in (("requests_per_second", "req/s", max),
                                    ("cpu_seconds", "s CPU", min),
                                    ("peak_rss_kib", "KiB peak RSS", max),
                                    ("page_faults", "page faults", min)):
                values = [r[key] for r in rows[name]]
                median = harness.median_of(rows[name], key)
                summary["%s_%s" % (name, key)] = median
                summary["%s_best_%s" % (name, key)] = best(values)
                table.append(("%s %s" % (name.replace("_", " "), key.replace("_", " ")), float(median), unit))
        if library:
            for against, prefix in (("baseline", ""), ("same_request", "same_request_")):
                for kind in ("", "best_"):
                    rps = harness.ratio(summary["library_%srequests_per_second" % kind],
                                        summary["%s_%srequests_per_second" % (against, kind)])
                    cpu = harness.ratio(summary["library_%scpu_seconds" % kind],
                                        summary["%s_%scpu_seconds" % (against, kind)])
                    summary["%s%srequests_ratio" % (prefix, kind)] = rps
                    summary["%s%scpu_ratio" % (prefix, kind)] = cpu
            table += [("requests/s ratio (target >= 0.9)", summary["requests_ratio"], "x"),
                      ("CPU ratio (target <= 1.2)", summary["cpu_ratio"], "x"),
                      ("best-round requests/s ratio", summary["best_requests_ratio"], "x"),
                      ("best-round CPU ratio", summary["best_cpu_ratio"], "x"),
                      ("requests/s ratio, same request", summary["same_request_requests_ratio"], "x"),
                      ("CPU ratio, same request", summary["same_request_cpu_ratio"], "x"),
                      ("best-round requests/s ratio, same request", summary["same_request_best_requests_ratio"], "x"),
                      ("best-round CPU ratio, same request", summary["same_request_best_cpu_ratio"], "x")]
        if library:
            table += harness.compare_instructions(
                summary, {name: (lambda n, p=program: requests_argv(p[0], n, *p[1:])) for name, program in sides.items()})
        harness.show("%d GETs of 1 KiB, %d in flight, median of %d rounds (%s)"
                     % (requests, concurrency, rounds, url), table)

        # One large download to a file. The file is sparse: the benchmark
        # measures the clients, not the disk nginx reads from.
        name = "bench-%d.bin" % download_size
        served = os.path.join(info["static_dir"], name)
        with open(served, "wb") as f:
            f.truncate(download_size)
        url = base_url + "/" + name
        out_dir = tempfile.mkdtemp(prefix="dz-bench-out-", dir=build_dir)
        try:
            target = os.path.join(out_dir, "download.bin")
            curl_tls = ["--cacert", info["ca_cert"]] if use_tls else []
            sides = {"curl": ["curl", "--silent", "--show-error", "--fail", "--noproxy", "*",
                              *curl_tls, "--output", target, url]}
            if library:
                sides["library"] = [library, "download", "--url", url, "--output", target,
                                    *tls_args]
            rows = {n: [] for n in sides}
            for _ in range(rounds):
                for n, argv in sides.items():
                    _out, usage = harness.measure(argv)
                    got = os.path.getsize(target)
                    os.unlink(target)
                    if got != download_size:
                        raise RuntimeError("%s wrote %d bytes, not %d" % (n, got, download_size))
                    usage["bytes_per_second"] = download_size / usage["seconds"]
                    rows[n].append(usage)
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)
            os.unlink(served)
        table = []
        for n in sides:
            for key, unit, scale in (("bytes_per_second", "MiB/s", 1 << 20),
                                     ("cpu_seconds", "s CPU", 1),
                                     ("peak_rss_kib", "KiB peak RSS", 1)):
                value = harness.median_of(rows[n], key)
                summary["download_%s_%s" % (n, key)] = value
                table.append(("%s %s" % (n, key.replace("_", " ")), float(value) / scale, unit))
        if library:
            tput = harness.ratio(summary["download_library_bytes_per_second"],
                                 summary["download_curl_bytes_per_second"])
            rss_mib = summary["download_library_peak_rss_kib"] / 1024
            summary.update(download_ratio=tput, download_library_peak_rss_mib=rss_mib)
            table += [("throughput ratio (target >= 0.9)", tput, "x"),
                      ("library peak RSS (target < 64)", rss_mib, "MiB")]
        harness.show("download of %d MiB to a file, median of %d rounds (%s)"
                     % (download_size >> 20, rounds, url), table)

    print("\nsummary: " + json.dumps(summary, sort_keys=True))
    return 0


if __name__ == "__main__":
    harness.run_main(main, "bench/urlsession")
