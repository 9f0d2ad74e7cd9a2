#!/usr/bin/python3
"""FreeTDS's tsql logs in to the zelk-testserver executable and runs queries, over a plain
connection and over TLS (a server that requires it; tsql encrypts when offered).
Usage: check_tsql.py SERVER_BINARY"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_clients import ENCRYPT_QUERY, PASSWORD, USER, Server, failures  # noqa: E402


def run(binary, tls, encrypted):
    server = Server(binary, tls)
    try:
        script = ("SELECT DB_NAME()\ngo\nSELECT several\ngo\nSELECT @@SPID\ngo\n"
                  f"{ENCRYPT_QUERY}\ngo\nSELECT nothing\ngo\nexit\n")
        # tsql sends each batch with its final line end; the built-ins trim it.
        p = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(server.port), "-U", USER,
                            "-P", PASSWORD, "-D", "Sales"],
                           input=script, capture_output=True, text=True, timeout=30)
    finally:
        server.close()
    out = p.stdout + p.stderr
    wanted = ["Sales", "(1 row affected)", "(2 rows affected)", "printed", "informed", "51",
              "\nTRUE\n" if encrypted else "\nFALSE\n", "no responder for batch: SELECT nothing"]
    missing = [w for w in wanted if w not in out] + failures
    if missing:
        print(out)
        print(f"tsql (tls {tls}): missing", missing)
        return False
    return True


def main():
    ok = run(sys.argv[1], "off", False)
    ok = run(sys.argv[1], "required", True) and ok
    print("tsql: ok" if ok else "tsql: failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
