# The comparison: how fast, and in how much memory, each client gets a big result out of the
# loopback test server. Run by `make compare`:
#   /usr/bin/python3 bench/compare/compare.py BUILD_DIR [--rows N] [--repeat R] [--small N]
# The test server is started once per row count; the clients run alternately, one process per
# timed run, so each run's peak memory is its own. Figures: the median seconds of the runs,
# rows/s, the ratio to zelk_core_query, and the peak resident memory growth of the run (the
# process's peak less its resident memory before the timed part).
import argparse, json, os, shutil, signal, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
COLUMNS = [("id", "int", False), ("big", "bigint", True), ("name", "nvarchar(40)", True),
           ("ratio", "float", True), ("amount", "decimal(18,4)", True),
           ("at", "datetime", True), ("flag", "bit", True), ("tag", "varbinary(16)", True)]
ROW = [123456, -9876543210, "Customer name for the benchmark", 0.125, "12345.6789",
       "2024-01-15 10:30:00.123", 1, "0x0102030405060708"]


def scenario(rows):
    cols = [{"name": n, "type": t, "nullable": nl} for n, t, nl in COLUMNS]
    return {"responders": [
        {"match": "SELECT bench", "items": [{"result": {"columns": cols, "rows": [ROW], "repeat": rows}}]},
        {"match": "SELECT 1", "items": [{"result": {"columns": [{"name": "", "type": "int", "nullable": False}],
                                                      "rows": [[1]]}}]},
    ]}


class TestServer:
    def __init__(self, build, rows, work):
        path = os.path.join(work, "scenario-%d.json" % rows)
        with open(path, "w") as f:
            json.dump(scenario(rows), f)
        port_file = os.path.join(work, "port-%d" % rows)
        self.proc = subprocess.Popen([os.path.join(build, "testserver", "zelk-testserver"),
                                      "--scenario", path, "--port", "0", "--port-file", port_file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline and not (os.path.exists(port_file) and os.path.getsize(port_file)):
            time.sleep(0.05)
        if not os.path.exists(port_file):
            self.stop()
            sys.exit("compare: the test server did not start")
        self.port = open(port_file).read().strip()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def run_with_rusage(argv):
    """Runs one client process; returns (its report, its peak resident memory in KiB, error text)."""
    r, w = os.pipe()
    e_r, e_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(w, 1)
        os.dup2(e_w, 2)
        os.close(r)
        os.close(e_r)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    os.close(w)
    os.close(e_w)
    out = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        out += chunk
    err = os.read(e_r, 65536)
    os.close(r)
    os.close(e_r)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0 or not out.strip():
        return None, 0, err.decode(errors="replace").strip()[-300:]
    return json.loads(out.decode().strip().splitlines()[-1]), usage.ru_maxrss, ""


def clients(build, node_dir):
    zc = os.path.join(build, "bench", "compare", "zelk_compare_client")
    py = "/usr/bin/python3"
    pyc = os.path.join(HERE, "py_client.py")
    big = [
        ("zelk_core_query", lambda p, n: [zc, "zelk", p, str(n)]),
        ("db-lib + dbconvert (floor)", lambda p, n: [zc, "floor", p, str(n)]),
        ("db-lib fetch alone", lambda p, n: [zc, "fetch", p, str(n)]),
        ("bsqldb > /dev/null", None),
        ("pymssql + json.dumps", lambda p, n: [py, pyc, "pymssql", p, str(n)]),
        ("pytds + json.dumps", lambda p, n: [py, pyc, "pytds", p, str(n)]),
    ]
    small = [
        ("zelk_core_query", lambda p, n: [zc, "zelk-small", p, str(n)]),
        ("db-lib", lambda p, n: [zc, "dblib-small", p, str(n)]),
        ("pymssql", lambda p, n: [py, pyc, "pymssql", p, str(n), "small"]),
        ("pytds", lambda p, n: [py, pyc, "pytds", p, str(n), "small"]),
    ]
    if node_dir:
        js = os.path.join(node_dir, "client.js")
        big.append(("tedious + JSON.stringify", lambda p, n: ["node", js, p, str(n)]))
        small.append(("tedious", lambda p, n: ["node", js, p, str(n), "small"]))
    return big, small


def bsqldb_run(port, work):
    """bsqldb writing the rows to /dev/null, timed from outside (it reports nothing itself)."""
    q = os.path.join(work, "bench.sql")
    with open(q, "w") as f:
        f.write("SELECT bench")
    argv = ["bsqldb", "-S", "127.0.0.1:" + port, "-U", "u", "-P", "p", "-i", q, "-o", "/dev/null"]
    t0 = time.perf_counter()
    report, peak, err = run_with_rusage(["sh", "-c", '"$@" >/dev/null && echo "{\\"rows\\":-2}"', "sh"] + argv)
    s = time.perf_counter() - t0
    if report is None:
        return None, 0, err
    return {"seconds": s, "rows": -2, "rss_before_kib": 0}, peak, ""


def table(title, header, lines):
    print()
    print(title)
    widths = [max(len(str(x)) for x in col) for col in zip(header, *lines)]
    fmt = "  ".join("%%-%ds" if i == 0 else "%%%ds" for i in range(len(header))) % tuple(widths)
    print(fmt % tuple(header))
    print("  ".join("-" * w for w in widths))
    for line in lines:
        print(fmt % tuple(line))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--scaling", default="1000,10000,100000,1000000")
    ap.add_argument("--no-node", action="store_true", help="leave tedious out")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="zelk-compare.")
    node_dir = None
    if not a.no_node and shutil.which("node"):
        node_dir = os.path.join(work, "node")
        shutil.copytree(os.path.join(HERE, "node"), node_dir)
        r = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent"], cwd=node_dir,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        if r.returncode != 0:
            print("compare: npm install tedious failed, leaving tedious out: %s" % r.stderr.decode()[-200:])
            node_dir = None
    big, small = clients(build, node_dir)
    server = TestServer(build, a.rows, work)
    try:
        runs = {name: [] for name, _ in big}
        peaks = {name: [] for name, _ in big}
        errors = {}
        answer_bytes = 0
        for _ in range(a.repeat):
            for name, argv in big:
                if argv is None:
                    report, peak, err = bsqldb_run(server.port, work)
                else:
                    report, peak, err = run_with_rusage(argv(server.port, a.rows))
                if report is None or (report["rows"] not in (-2, a.rows)):
                    errors[name] = err or "returned %s rows" % (report or {}).get("rows")
                    continue
                runs[name].append(report["seconds"])
                peaks[name].append(peak - report.get("rss_before_kib", 0))
                answer_bytes = report.get("answer_bytes", answer_bytes)
        zelk = statistics.median(runs["zelk_core_query"]) if runs["zelk_core_query"] else None
        lines = []
        for name, _ in big:
            if not runs[name]:
                lines.append([name, "failed", "", "", errors.get(name, "")[:60]])
                continue
            m = statistics.median(runs[name])
            lines.append([name, "%.3f" % m, "%.0f" % (a.rows / m), "%.2f" % (m / zelk) if zelk else "",
                          "%.1f MiB" % (statistics.median(peaks[name]) / 1024)])
        table("%d rows x 8 columns (int, bigint, nvarchar(40), float, decimal(18,4), datetime, bit, "
              "varbinary(16)); median of %d alternating runs" % (a.rows, a.repeat),
              ["client", "seconds", "rows/s", "x zelk", "peak memory growth"], lines)
        if zelk and runs["bsqldb > /dev/null"] and runs["db-lib + dbconvert (floor)"]:
            print("zelk_core_query / bsqldb: %.2f (goal at most 0.4); zelk_core_query / floor: %.2f (goal at most 0.6)"
                  % (zelk / statistics.median(runs["bsqldb > /dev/null"]),
                     zelk / statistics.median(runs["db-lib + dbconvert (floor)"])))
        if runs["zelk_core_query"] and answer_bytes:
            print("zelk_core_query peak memory growth / answer size (%.1f MB): %.2f (goal at most 1.2)"
                  % (answer_bytes / 1e6, statistics.median(peaks["zelk_core_query"]) * 1024 / answer_bytes))

        lines = []
        for name, argv in small:
            report, _, err = run_with_rusage(argv(server.port, a.small))
            if report is None or report["rows"] != a.small:
                lines.append([name, "failed", (err or "")[:60]])
                continue
            lines.append([name, "%.3f" % report["seconds"], "%.0f" % (a.small / report["seconds"])])
        table("%d small calls (open, SELECT 1, close)" % a.small, ["client", "seconds", "calls/s"], lines)
    finally:
        server.stop()

    lines = []
    for n in [int(x) for x in a.scaling.split(",") if x]:
        s = TestServer(build, n, work)
        try:
            secs, peaks, got = [], [], 0
            for _ in range(3):
                report, peak, err = run_with_rusage([os.path.join(build, "bench", "compare", "zelk_compare_client"),
                                                     "zelk", s.port, str(n)])
                if report is None:
                    break
                secs.append(report["seconds"])
                peaks.append(peak - report["rss_before_kib"])
                got = report["rows"]
            if not secs:
                lines.append([str(n), "failed", "", "", ""])
                continue
            m = statistics.median(secs)
            lines.append([str(n), str(got), "%.3f" % m, "%.2f" % (m / n * 1e6), "%.0f" % (statistics.median(peaks) / n * 1024)])
        finally:
            s.stop()
    table("zelk_core_query by result size (the library answers at most 100,000 rows of a result; "
          "the rest is read and skipped)", ["rows served", "rows answered", "seconds", "us/row served",
                                            "bytes/row served"], lines)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
