# One timed run of pymssql or pytds for scripts/compare.py:
#   /usr/bin/python3 py_client.py pymssql|pytds PORT ROWS [small | csv FILE]
# Big: fetches every row of "SELECT bench" and turns the rows into JSON with json.dumps, as a
# console built on that client would. Small: ROWS calls of open, SELECT 1, close. Csv: the rows
# of "SELECT bench" written to FILE as they are fetched, with Python's csv module.
import csv, json, sys, time

def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1

def value(v):
    if isinstance(v, (bytes, bytearray)):
        return "0x" + v.hex().upper()
    if isinstance(v, (int, float, str, bool)) or v is None:
        return v
    return str(v)

def connect(lib, port):
    if lib == "pymssql":
        import pymssql
        return pymssql.connect(server="127.0.0.1", port=port, user="u", password="p", autocommit=True)
    import pytds
    return pytds.connect(server="127.0.0.1", port=int(port), user="u", password="p", autocommit=True)

def main():
    lib, port, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
    small = len(sys.argv) > 4 and sys.argv[4] == "small"
    export = sys.argv[5] if len(sys.argv) > 5 and sys.argv[4] == "csv" else None
    connect  # imports happen before the timed part:
    __import__("pymssql" if lib == "pymssql" else "pytds")
    before = rss_kib()
    t0 = time.perf_counter()
    if small:
        done = 0
        for _ in range(rows):
            c = connect(lib, port)
            cur = c.cursor()
            cur.execute("SELECT 1")
            cur.fetchall()
            c.close()
            done += 1
        n = done
    elif export:
        c = connect(lib, port)
        cur = c.cursor()
        cur.execute("SELECT bench")
        n = 0
        with open(export, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow([d[0] for d in cur.description])
            while True:
                batch = cur.fetchmany(1000)
                if not batch:
                    break
                w.writerows([value(v) for v in row] for row in batch)
                n += len(batch)
        c.close()
    else:
        c = connect(lib, port)
        cur = c.cursor()
        cur.execute("SELECT bench")
        names = [d[0] for d in cur.description]
        out = [[value(v) for v in row] for row in cur.fetchall()]
        text = json.dumps({"columns": names, "rows": out})
        c.close()
        n = len(out)
        del text
    s = time.perf_counter() - t0
    print(json.dumps({"seconds": s, "rows": n, "rss_before_kib": before}))

main()
