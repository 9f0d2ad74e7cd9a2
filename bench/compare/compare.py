# The comparison: how fast, and in how much memory, each client gets a big result out of the
# loopback test server. Run by `make compare`:
#   /usr/bin/python3 bench/compare/compare.py BUILD_DIR [--rows N] [--repeat R] [--small N]
#                                             [--export-only] [--export-rows N] [--export-repeat R]
# The test server is started once per row count; the clients run alternately, one process per
# timed run, so each run's peak memory is its own. Figures: the median seconds of the runs,
# rows/s, the ratio to zelk_core_query, and the peak resident memory growth of the run (the
# process's peak less its resident memory before the timed part; zelk_compare_client reports
# the peak of its call itself, after one small call has made the libraries resident).
import argparse, json, os, shutil, signal, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
COLUMNS = [("id", "int", False), ("big", "bigint", True), ("name", "nvarchar(40)", True),
           ("ratio", "float", True), ("amount", "decimal(18,4)", True),
           ("at", "datetime", True), ("flag", "bit", True), ("tag", "varbinary(16)", True)]
ROW = [123456, -9876543210, "Customer name for the benchmark", 0.125, "12345.6789",
       "2024-01-15 10:30:00.123", 1, "0x0102030405060708"]


ANSWERED_AT_MOST = 100000  # rows of a result the library answers; the rest is read and skipped
TEXT_BYTES = 4 << 20       # the long texts: as long as the session's SET TEXTSIZE lets through


def shape_columns(shape):
    """The columns and the one row (repeated) of a result shape: "mixed" (the 8 columns above),
    "wide" (200 columns, the 8 types in turn) or "text" (one varchar(max) of 4 MiB)."""
    if shape == "wide":
        cols = [("c%d" % i,) + COLUMNS[i % len(COLUMNS)][1:] for i in range(200)]
        return cols, [ROW[i % len(ROW)] for i in range(200)]
    if shape == "text":
        return [("body", "varchar(max)", True)], ["x" * TEXT_BYTES]
    return COLUMNS, ROW


def scenario(rows, shape="mixed"):
    columns, row = shape_columns(shape)
    cols = [{"name": n, "type": t, "nullable": nl} for n, t, nl in columns]
    return {"responders": [
        {"match": "SELECT bench", "items": [{"result": {"columns": cols, "rows": [row], "repeat": rows}}]},
        {"match": "SELECT 1", "items": [{"result": {"columns": [{"name": "", "type": "int", "nullable": False}],
                                                      "rows": [[1]]}}]},
    ]}


class TestServer:
    def __init__(self, build, rows, work, shape="mixed"):
        path = os.path.join(work, "scenario-%s-%d.json" % (shape, rows))
        with open(path, "w") as f:
            json.dump(scenario(rows, shape), f)
        port_file = os.path.join(work, "port-%s-%d" % (shape, rows))
        # A port file left by an earlier server of the same size would name a closed port.
        if os.path.exists(port_file):
            os.remove(port_file)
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


def goal(text, figure, limit, at_least=False):
    met = figure >= limit if at_least else figure <= limit
    print("goal: %s: %.2f (%s %s): %s" % (text, figure, "at least" if at_least else "at most", limit,
                                          "met" if met else "NOT MET"))


def alternate(clients_, server, rows, repeat, work):
    """Runs the clients in turn, repeat times; returns their seconds, peak memory growths (KiB),
    errors and the size of zelk_core_query's answer."""
    runs = {name: [] for name, _ in clients_}
    peaks = {name: [] for name, _ in clients_}
    errors = {}
    answer_bytes = 0
    for _ in range(repeat):
        for name, argv in clients_:
            if argv is None:
                report, peak, err = bsqldb_run(server.port, work)
            else:
                report, peak, err = run_with_rusage(argv(server.port, rows))
            expected = (-2, rows, min(rows, ANSWERED_AT_MOST) if name == "zelk_core_query" else rows)
            if report is None or report["rows"] not in expected:
                errors[name] = err or "returned %s rows" % (report or {}).get("rows")
                continue
            runs[name].append(report["seconds"])
            # A client that reports the peak of its timed part alone is taken at its word.
            peaks[name].append(report.get("peak_kib", peak) - report.get("rss_before_kib", 0))
            answer_bytes = report.get("answer_bytes", answer_bytes)
    return runs, peaks, errors, answer_bytes


def big_table(title, clients_, runs, peaks, errors, rows, reference="zelk_core_query"):
    zelk = statistics.median(runs[reference]) if runs[reference] else None
    lines = []
    for name, _ in clients_:
        if not runs[name]:
            lines.append([name, "failed", "", "", errors.get(name, "")[:60]])
            continue
        m = statistics.median(runs[name])
        lines.append([name, "%.3f" % m, "%.0f" % (rows / m), "%.2f" % (m / zelk) if zelk else "",
                      "%.1f MiB" % (statistics.median(peaks[name]) / 1024)])
    table(title, ["client", "seconds", "rows/s", "x zelk", "peak memory growth"], lines)


def big_goals(label, runs, peaks, answer_bytes):
    """The three goals of a big result: against bsqldb, against db-lib fetching alone, and the
    peak memory growth against the answer's size."""
    if not runs["zelk_core_query"]:
        print("goal: %s: zelk_core_query failed: NOT MET" % label)
        return
    zelk = statistics.median(runs["zelk_core_query"])
    for name, limit in [("bsqldb > /dev/null", 0.30), ("db-lib fetch alone", 1.5)]:
        if runs.get(name):
            goal("%s, zelk_core_query / %s" % (label, name), zelk / statistics.median(runs[name]), limit)
    if answer_bytes:
        zelk_peak = statistics.median(peaks["zelk_core_query"])
        goal("%s, zelk_core_query peak memory growth / answer size (%.1f MB)" % (label, answer_bytes / 1e6),
             zelk_peak * 1024 / answer_bytes, 1.1)
        # db-lib holds a whole row, a long value included, whoever reads it; beside the answer,
        # that is the floor of any client's growth.
        if peaks.get("db-lib fetch alone"):
            print("%s: db-lib fetching alone grows %.1f MiB, zelk_core_query %.1f MiB for an answer of %.1f MiB"
                  % (label, statistics.median(peaks["db-lib fetch alone"]) / 1024, zelk_peak / 1024,
                     answer_bytes / 1048576))


def count_lines(path):
    n = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return n
            n += chunk.count(b"\n")


def timed_program(argv, out_file, env=None):
    """Runs a program that writes a file and reports nothing itself: (seconds, peak KiB, lines in
    the file, error text), timed from outside."""
    full = ["env"] + ["%s=%s" % kv for kv in (env or {}).items()] + argv
    t0 = time.perf_counter()
    report, peak, err = run_with_rusage(["sh", "-c", '"$@" >/dev/null 2>&1 && echo "{\\"rows\\":0}"', "sh"] + full)
    s = time.perf_counter() - t0
    if report is None:
        return None, 0, 0, err or "failed"
    return s, peak, count_lines(out_file) if out_file else 0, ""


def export_clients(build, node_dir, work):
    """The export clients: (name, runner). A runner takes (port, rows, file) and returns
    (seconds, peak memory growth KiB, rows written, error text)."""
    zelk = os.path.join(build, "cli", "zelk")
    q = os.path.join(work, "bench.sql")
    with open(q, "w") as f:
        f.write("SELECT bench")

    def zelk_argv(port, sql, out):
        return [zelk, "query", "-S", "127.0.0.1," + port, "-U", "u", "-Q", sql, "--format", "csv", "-o", out]

    def bsqldb_argv(port, query_file, out):
        return ["bsqldb", "-S", "127.0.0.1:" + port, "-U", "u", "-P", "p", "-i", query_file, "-o", out]

    # The programs timed from outside: their growth is their peak less the peak of the same
    # program writing the one-row result of SELECT 1.
    one = os.path.join(work, "one.sql")
    with open(one, "w") as f:
        f.write("SELECT 1")
    baselines = {}

    def external(name, argv_of, header_lines, env=None):
        def run(port, rows, out):
            if name not in baselines:
                small = os.path.join(work, "baseline.out")
                _, peak, _, err = timed_program(argv_of(port, small, True), None, env)
                baselines[name] = peak
            s, peak, lines, err = timed_program(argv_of(port, out, False), out, env)
            if s is None:
                return None, 0, 0, err
            return s, peak - baselines[name], lines - header_lines, ""
        return run

    zelk_run = external("zelk", lambda p, out, small: zelk_argv(p, "SELECT 1" if small else "SELECT bench", out),
                        1, {"ZELK_PASSWORD": "p"})
    bsqldb_run_ = external("bsqldb", lambda p, out, small: bsqldb_argv(p, one if small else q, out), 0)

    def reporting(argv_of):
        def run(port, rows, out):
            report, peak, err = run_with_rusage(argv_of(port, rows, out))
            if report is None:
                return None, 0, 0, err
            return report["seconds"], peak - report["rss_before_kib"], report["rows"], ""
        return run

    py = "/usr/bin/python3"
    pyc = os.path.join(HERE, "py_client.py")
    out = [("zelk query --format csv -o FILE", zelk_run),
           ("bsqldb -o FILE", bsqldb_run_),
           ("pymssql + csv module", reporting(lambda p, n, o: [py, pyc, "pymssql", p, str(n), "csv", o]))]
    if node_dir:
        js = os.path.join(node_dir, "client.js")
        out.append(("tedious + csv text", reporting(lambda p, n, o: ["node", js, p, str(n), "csv", o])))
    return out


def export_section(build, node_dir, work, rows, repeat):
    """Writing a big result to a file: zelk's csv export against the other clients writing the
    same rows, alternating; then zelk alone at a tenth of the rows, for its memory."""
    clients_ = export_clients(build, node_dir, work)
    zelk_name = clients_[0][0]
    out = os.path.join(work, "export.out")
    runs = {name: [] for name, _ in clients_}
    peaks = {name: [] for name, _ in clients_}
    errors = {}
    s = TestServer(build, rows, work)
    try:
        for _ in range(repeat):
            for name, run in clients_:
                secs, growth, written, err = run(s.port, rows, out)
                if os.path.exists(out):
                    os.remove(out)
                if secs is None or written != rows:
                    errors[name] = err or "wrote %d rows" % written
                    continue
                runs[name].append(secs)
                peaks[name].append(growth)
    finally:
        s.stop()
    small_rows = rows // 10
    small_peaks = []
    s = TestServer(build, small_rows, work)
    try:
        for _ in range(repeat):
            secs, growth, written, err = clients_[0][1](s.port, small_rows, out)
            if secs is not None and written == small_rows:
                small_peaks.append(growth)
            else:
                errors["%s at %d rows" % (zelk_name, small_rows)] = err or "wrote %d rows" % written
    finally:
        s.stop()
    if os.path.exists(out):
        os.remove(out)

    big_table("export of %d rows x 8 columns to a file; median of %d alternating runs (pymssql and tedious "
              "time themselves after start-up)" % (rows, repeat), clients_, runs, peaks, errors, rows, zelk_name)
    zelk = statistics.median(runs[zelk_name]) if runs[zelk_name] else None
    for name, err in errors.items():
        if name.endswith(" rows"):
            print("%s: failed: %s" % (name, err[:200]))
    others = [statistics.median(runs[n]) for n, _ in clients_[1:] if runs[n]]
    if zelk is None:
        print("goal: export, zelk failed: NOT MET")
        return
    if others:
        goal("export, fastest other client / zelk", min(others) / zelk, 2.0, at_least=True)
    if small_peaks:
        big_peak, small_peak = statistics.median(peaks[zelk_name]), statistics.median(small_peaks)
        print("zelk export peak memory growth: %.1f MiB at %d rows, %.1f MiB at %d rows"
              % (small_peak / 1024, small_rows, big_peak / 1024, rows))
        goal("export, zelk peak memory growth at %d rows less at %d rows, MiB" % (rows, small_rows),
             (big_peak - small_peak) / 1024, 1.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--scaling", default="1000,10000,100000,1000000")
    ap.add_argument("--no-node", action="store_true", help="leave tedious out")
    ap.add_argument("--shape-repeat", type=int, default=3, help="runs of each client for the other shapes")
    ap.add_argument("--shapes", default="", help="only these of mixed1000000, wide10000, text100")
    ap.add_argument("--export-only", action="store_true", help="run only the export to a file")
    ap.add_argument("--export-rows", type=int, default=1000000)
    ap.add_argument("--export-repeat", type=int, default=3, help="runs of each client for the export")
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
    export_section(build, node_dir, work, a.export_rows, a.export_repeat)
    if a.export_only:
        shutil.rmtree(work, ignore_errors=True)
        return
    big, small = clients(build, node_dir)
    server = TestServer(build, a.rows, work)
    try:
        runs, peaks, errors, answer_bytes = alternate(big, server, a.rows, a.repeat, work)
        big_table("%d rows x 8 columns (int, bigint, nvarchar(40), float, decimal(18,4), datetime, bit, "
                  "varbinary(16)); median of %d alternating runs" % (a.rows, a.repeat),
                  big, runs, peaks, errors, a.rows)
        big_goals("%d x 8" % a.rows, runs, peaks, answer_bytes)

        lines = []
        small_secs = {}
        for name, argv in small:
            report, _, err = run_with_rusage(argv(server.port, a.small))
            if report is None or report["rows"] != a.small:
                lines.append([name, "failed", (err or "")[:60]])
                continue
            lines.append([name, "%.3f" % report["seconds"], "%.0f" % (a.small / report["seconds"])])
            small_secs[name] = report["seconds"]
        table("%d small calls (open, SELECT 1, close)" % a.small, ["client", "seconds", "calls/s"], lines)
        if "zelk_core_query" in small_secs and "pymssql" in small_secs:
            goal("small calls, zelk_core_query / pymssql", small_secs["zelk_core_query"] / small_secs["pymssql"],
                 0.9)
    finally:
        server.stop()

    # The same ratios for the other shapes of a big result, against the clients they name.
    zc = os.path.join(build, "bench", "compare", "zelk_compare_client")
    three = [("zelk_core_query", lambda p, n: [zc, "zelk", p, str(n)]),
             ("db-lib fetch alone", lambda p, n: [zc, "fetch", p, str(n)]),
             ("bsqldb > /dev/null", None)]
    for label, rows, shape in [("1000000 x 8", 1000000, "mixed"), ("10000 x 200 columns", 10000, "wide"),
                               ("100 x 1 varchar(max) of 4 MiB", 100, "text")]:
        if a.shapes and shape + str(rows) not in a.shapes.split(","):
            continue
        s = TestServer(build, rows, work, shape)
        try:
            runs, peaks, errors, answer_bytes = alternate(three, s, rows, a.shape_repeat, work)
        finally:
            s.stop()
        big_table("%s; median of %d alternating runs" % (label, a.shape_repeat), three, runs, peaks, errors, rows)
        big_goals(label, runs, peaks, answer_bytes)

    lines = []
    per_row = {}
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
                peaks.append(report.get("peak_kib", peak) - report["rss_before_kib"])
                got = report["rows"]
            if not secs:
                lines.append([str(n), "failed", "", "", "", ""])
                continue
            m = statistics.median(secs)
            per_row[n] = m / n * 1e6
            lines.append([str(n), str(got), "%.3f" % m, "%.2f" % (m / n * 1e6),
                          "%.2f" % (m / got * 1e6) if got > 0 else "",
                          "%.0f" % (statistics.median(peaks) / n * 1024)])
        finally:
            s.stop()
    table("zelk_core_query by result size (the library answers at most 100,000 rows of a result; "
          "the rest is read and skipped)", ["rows served", "rows answered", "seconds", "us/row served",
                                            "us/row answered", "bytes/row served"], lines)
    if 10000 in per_row and max(per_row) > 10000:
        top = max(per_row)
        print("zelk_core_query time per row served at %d rows / at 10000: %.2f (goal: flat, at most 1.0)"
              % (top, per_row[top] / per_row[10000]))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
