#!/usr/bin/python3
"""FreeTDS's tsql logs in to the zelk-testserver executable and runs queries.
Usage: check_tsql.py SERVER_BINARY"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_clients import PASSWORD, USER, Server, failures  # noqa: E402


def main():
    server = Server(sys.argv[1])
    try:
        script = ("SELECT DB_NAME()\ngo\nSELECT several\ngo\nSELECT @@SPID\ngo\n"
                  "SELECT nothing\ngo\nexit\n")
        # tsql sends each batch with its final line end; the built-ins trim it.
        p = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(server.port), "-U", USER,
                            "-P", PASSWORD, "-D", "Sales"],
                           input=script, capture_output=True, text=True, timeout=30)
    finally:
        server.close()
    out = p.stdout + p.stderr
    wanted = ["Sales", "(1 row affected)", "(2 rows affected)", "printed", "informed", "51",
              "no responder for batch: SELECT nothing"]
    missing = [w for w in wanted if w not in out] + failures
    if missing:
        print(out)
        print("tsql: missing", missing)
        return 1
    print("tsql: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
