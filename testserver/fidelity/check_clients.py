#!/usr/bin/python3
"""Independent TDS clients (pytds, pymssql) against the zelk-testserver executable.

The scenario is generated from one table of (SQL type, text the server is given, value
the client must decode), so the declared and the expected value cannot drift apart.
Every check runs against a plain server and again against one that requires TLS (the
handshake inside PRELOGIN, then TLS for the whole connection); a server that offers TLS
without requiring it must give each client the encryption it asked for.
Usage: check_clients.py SERVER_BINARY {pytds|pymssql}
"""
import datetime as dt
import decimal
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

D = decimal.Decimal
TZ2 = dt.timezone(dt.timedelta(hours=2))
LONG_A = "abcdefghij" * 1000          # 10000 characters: several PLP chunks
LONG_N = "Zoë 日本 " * 1500

# (name, type, cell text, expected value); every column appears NOT NULL and nullable.
TYPES = [
    ("ti", "tinyint", "255", 255),
    ("si", "smallint", "-32768", -32768),
    ("i", "int", "-2147483648", -2147483648),
    ("bi", "bigint", "9223372036854775807", 9223372036854775807),
    ("b", "bit", "1", True),
    ("r", "real", "3.5", 3.5),
    ("f", "float", "-2.25", -2.25),
    ("sm", "smallmoney", "-214748.3648", D("-214748.3648")),
    ("m", "money", "922337203685477.5807", D("922337203685477.5807")),
    ("sdt", "smalldatetime", "2024-01-15 10:30:00", dt.datetime(2024, 1, 15, 10, 30)),
    ("dtm", "datetime", "2024-01-15 10:30:00.500", dt.datetime(2024, 1, 15, 10, 30, 0, 500000)),
    ("dec", "decimal(10,2)", "-12345678.90", D("-12345678.90")),
    ("num", "numeric(38,10)", "1234567890123456789012345678.0123456789",
     D("1234567890123456789012345678.0123456789")),
    ("c", "char(5)", "ab", "ab   "),
    ("vc", "varchar(20)", "Grüße", "Grüße"),
    ("nc", "nchar(3)", "Zß", "Zß "),
    ("nvc", "nvarchar(50)", "Zoë 日本", "Zoë 日本"),
    ("vcm", "varchar(max)", LONG_A, LONG_A),
    ("nvcm", "nvarchar(max)", LONG_N, LONG_N),
    ("vbm", "varbinary(max)", "0x" + "01AB" * 5000, bytes.fromhex("01AB" * 5000)),
    ("bin", "binary(4)", "0x01AB", b"\x01\xab\x00\x00"),
    ("vb", "varbinary(10)", "0x00FF10", b"\x00\xff\x10"),
    ("txt", "text", "old text", "old text"),
    ("ntx", "ntext", "старый", "старый"),
    ("img", "image", "0xCAFE", b"\xca\xfe"),
    ("g", "uniqueidentifier", "6F9619FF-8B86-D011-B42D-00C04FC964FF",
     uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF")),
    ("d", "date", "2024-01-15", dt.date(2024, 1, 15)),
    ("t", "time(7)", "10:30:00.1234560", dt.time(10, 30, 0, 123456)),
    ("dt2", "datetime2(3)", "2024-01-15 10:30:00.123", dt.datetime(2024, 1, 15, 10, 30, 0, 123000)),
    ("dto", "datetimeoffset(7)", "2024-01-15 10:30:00.1234560 +02:00",
     dt.datetime(2024, 1, 15, 10, 30, 0, 123456, tzinfo=TZ2)),
    ("x", "xml", "<a>1</a>", "<a>1</a>"),
]

# sql_variant cells name their base type; pytds decodes the variant itself (db-lib cannot).
VARIANTS = [
    ("int", "int:-42", -42),
    ("bigint", "bigint:9223372036854775807", 9223372036854775807),
    ("tinyint", "tinyint:255", 255),
    ("bit", "bit:1", True),
    ("decimal", "decimal(10,2):-12345678.90", D("-12345678.90")),
    ("numeric", "numeric(38,10):1234567890123456789012345678.0123456789",
     D("1234567890123456789012345678.0123456789")),
    ("float", "float:-2.25", -2.25),
    ("real", "real:3.5", 3.5),
    ("money", "money:922337203685477.5807", D("922337203685477.5807")),
    ("smallmoney", "smallmoney:-214748.3648", D("-214748.3648")),
    ("datetime", "datetime:2024-01-15 10:30:00.500", dt.datetime(2024, 1, 15, 10, 30, 0, 500000)),
    ("smalldatetime", "smalldatetime:2024-01-15 10:30:00", dt.datetime(2024, 1, 15, 10, 30)),
    ("nvarchar", "nvarchar(128):Zoë 日本", "Zoë 日本"),
    ("nchar", "nchar(3):Zß", "Zß "),
    ("varchar", "varchar(20):Grüße", "Grüße"),
    ("varbinary", "varbinary(10):0x01AB", b"\x01\xab"),
    ("binary", "binary(4):0x01AB", b"\x01\xab\x00\x00"),
    ("uniqueidentifier", "uniqueidentifier:6F9619FF-8B86-D011-B42D-00C04FC964FF",
     uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF")),
    ("date", "date:2024-01-15", dt.date(2024, 1, 15)),
    ("time", "time(7):10:30:00.1234560", dt.time(10, 30, 0, 123456)),
    ("datetime2", "datetime2(3):2024-01-15 10:30:00.123",
     dt.datetime(2024, 1, 15, 10, 30, 0, 123000)),
    ("datetimeoffset", "datetimeoffset(7):2024-01-15 10:30:00.1234560 +02:00",
     dt.datetime(2024, 1, 15, 10, 30, 0, 123456, tzinfo=TZ2)),
    ("null", None, None),
]

USER, PASSWORD = "sa", "Fidelity#1"


def scenario():
    cols = lambda nullable: [{"name": n, "type": t, "nullable": nullable} for n, t, _, _ in TYPES]
    values = [v for _, _, v, _ in TYPES]
    return {
        "logins": [{"user": USER, "password": PASSWORD}],
        "databases": ["master", "tempdb", "model", "msdb", "Sales"],
        "responders": [
            {"match": "SELECT fixed", "items": [{"result": {"columns": cols(False), "rows": [values]}}]},
            {"match": "SELECT nullable", "items": [{"result": {
                "columns": cols(True), "rows": [values, [None] * len(TYPES)]}}]},
            {"regex": r"SELECT several\s*", "items": [
                {"result": {"columns": [{"name": "a", "type": "int", "nullable": False}],
                            "rows": [[1], [2]]}},
                {"row_count": 3},
                {"print": "printed"},
                {"info": {"number": 50001, "severity": 0, "text": "informed"}},
                {"result": {"columns": [{"name": "b", "type": "nvarchar(10)"}], "rows": [["x"]]}},
            ]},
            {"match": "UPDATE t SET a = 1", "items": [{"row_count": 7}]},
            {"match": "SELECT variants", "items": [{"result": {
                "columns": [{"name": n, "type": "sql_variant"} for n, _, _ in VARIANTS],
                "rows": [[v for _, v, _ in VARIANTS]]}}]},
            {"match": "SELECT broken", "items": [
                {"error": {"number": 208, "severity": 16, "state": 1,
                           "text": "Invalid object name 'broken'."}}]},
        ],
    }


failures = []
refusals_seen = []


ENCRYPT_QUERY = "SELECT CAST(CONNECTIONPROPERTY('encrypt_option') AS nvarchar(10))"


class Server:
    def __init__(self, binary, tls="off"):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario(), f, ensure_ascii=False)
        port_file = os.path.join(self.dir.name, "port")
        # The certificate the server made at start: clients that verify trust it as their CA.
        self.cafile = os.path.join(self.dir.name, "server.pem")
        self.proc = subprocess.Popen([binary, "--scenario", path, "--port", "0",
                                      "--port-file", port_file, "--tls", tls,
                                      "--tls-cert", self.cafile])
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise RuntimeError("server did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def close(self):
        """Stops the server with SIGTERM; its exit status must be 0 (a clean stop)."""
        self.proc.terminate()
        try:
            self.returncode = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            self.returncode = None
        self.dir.cleanup()
        if self.returncode != 0:
            failures.append(f"server exit status after SIGTERM: {self.returncode}")




def check(what, got, want):
    if type(want) is float:
        ok = isinstance(got, float) and got == want
    else:
        ok = got == want
    if not ok:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def normalize(client, value, want):
    """Only representation choices of a client, never a different value."""
    if client == "pymssql":
        if isinstance(want, uuid.UUID) and isinstance(value, (bytes, str)):
            return uuid.UUID(bytes_le=value) if isinstance(value, bytes) else uuid.UUID(value)
        if isinstance(want, bool) and isinstance(value, int):
            return bool(value) if value in (0, 1) else value
        # pymssql hands datetimeoffset over as db-lib's DBDATETIMEALL structure: 100 ns
        # units of the UTC time, days since 1900-01-01, offset minutes.
        if isinstance(want, dt.datetime) and want.tzinfo and isinstance(value, bytes):
            ticks = int.from_bytes(value[0:8], "little")
            days = int.from_bytes(value[8:12], "little")
            offset = int.from_bytes(value[12:14], "little", signed=True)
            utc = dt.datetime(1900, 1, 1) + dt.timedelta(days=days, microseconds=ticks // 10)
            tz = dt.timezone(dt.timedelta(minutes=offset))
            return (utc + dt.timedelta(minutes=offset)).replace(tzinfo=tz)
    if isinstance(want, bytes) and isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    return value


def client_want(client, want):
    """What a client can express of the declared value."""
    if client == "pymssql" and isinstance(want, dt.time):
        # pymssql reads time values through dbdatecrack, which keeps milliseconds only.
        return want.replace(microsecond=want.microsecond // 1000 * 1000)
    return want


def connect(client, port, password=PASSWORD, database="Sales", cafile=None, login_only=False):
    """pytds encrypts only when given a CA file; pymssql (db-lib) whenever the server offers."""
    if client == "pytds":
        import pytds
        tls = {"cafile": cafile, "validate_host": False, "enc_login_only": login_only} if cafile else {}
        return pytds.connect(server="127.0.0.1", port=port, user=USER, password=password,
                             database=database, autocommit=True, login_timeout=5, timeout=10,
                             **tls)
    import pymssql
    return pymssql.connect(server="127.0.0.1", port=port, user=USER, password=password,
                           database=database, autocommit=True, login_timeout=5, timeout=10)


def encrypt_option(conn):
    cur = conn.cursor()
    cur.execute(ENCRYPT_QUERY)
    rows = cur.fetchall()
    conn.close()
    return rows


def run(client, port, cafile=None, encrypted=False):
    conn = connect(client, port, cafile=cafile)
    cur = conn.cursor()
    for stmt, rows in (("SELECT fixed", 1), ("SELECT nullable", 2)):
        cur.execute(stmt)
        got = cur.fetchall()
        check(f"{client} {stmt} row count", len(got), rows)
        names = [d[0] for d in cur.description]
        check(f"{client} {stmt} names", names, [n for n, _, _, _ in TYPES])
        for (name, typ, _, want), value in zip(TYPES, got[0]):
            check(f"{client} {stmt} {typ}", normalize(client, value, want),
                  client_want(client, want))
        if rows == 2:
            for (name, typ, _, _), value in zip(TYPES, got[1]):
                check(f"{client} NULL {typ}", value, None)

    cur.execute("SELECT several")
    # The row count between the sets is a result without columns (pytds keeps the old
    # description there, so empty fetches are passed over).
    sets = [cur.fetchall()]
    while cur.nextset():
        rows = cur.fetchall() if cur.description else []
        if rows:
            sets.append(rows)
    check(f"{client} several result sets", sets, [[(1,), (2,)], [("x",)]])

    cur.execute("UPDATE t SET a = 1")
    check(f"{client} rowcount", cur.rowcount, 7)

    # pytds logs in with the ODBC bit (the server's ODBC defaults: ARITHABORT stays off);
    # pymssql logs in as db-lib does, then sets its options itself, ARITHABORT among them.
    for option, pytds_want in (("ANSI_WARNINGS", 1), ("QUOTED_IDENTIFIER", 1),
                               ("ARITHABORT", 0), ("NUMERIC_ROUNDABORT", 0)):
        want = pytds_want if client == "pytds" else int(option != "NUMERIC_ROUNDABORT")
        cur.execute(f"SELECT CAST(SESSIONPROPERTY('{option}') AS int)")
        check(f"{client} session option {option}", cur.fetchall(), [(want,)])

    if client == "pytds":
        cur.execute("SELECT variants")
        got = cur.fetchall()
        check("pytds variant row count", len(got), 1)
        for (name, _, want), value in zip(VARIANTS, got[0] if got else []):
            check(f"pytds sql_variant {name}", normalize(client, value, want), want)
        for stmt, want in (("SELECT SERVERPROPERTY('ProductVersion')", "16.0.1000.6"),
                           ("SELECT CONNECTIONPROPERTY('net_transport')", "TCP"),
                           ("SELECT SERVERPROPERTY('EngineEdition')", 3),
                           ("SELECT SERVERPROPERTY('InstanceName')", None)):
            cur.execute(stmt)
            check(f"pytds {stmt}", cur.fetchall(), [(want,)])

    if client == "pytds":
        import pytds
        cur.execute("SELECT several")
        while cur.nextset():
            pass
        texts = [m[1].text if hasattr(m[1], "text") else str(m[1]) for m in cur.messages]
        cur.execute("PRINT 'it''s printed'")
        texts += [m[1].text if hasattr(m[1], "text") else str(m[1]) for m in cur.messages]
        check("pytds messages", [t for t in texts if "print" in t or "inform" in t],
              ["printed", "informed", "it's printed"])
        error_cls = pytds.OperationalError
        database_error = pytds.Error
    else:
        import pymssql
        got = []
        conn._conn.set_msghandler(
            lambda state, severity, server, proc, line, text: got.append((severity, text)))
        cur.execute("SELECT several")
        while cur.nextset():
            pass
        cur.execute("PRINT 'it''s printed'")
        check("pymssql messages", got,
              [(0, b"printed"), (0, b"informed"), (0, b"it's printed")])
        error_cls = pymssql.OperationalError
        database_error = pymssql.Error

    try:
        cur.execute("SELECT broken")
        cur.fetchall()
        failures.append(f"{client}: severity 16 error was not raised")
    except database_error as e:
        text = str(e)
        check(f"{client} error text", "Invalid object name 'broken'." in text, True)
        number = getattr(e, "msg_no", None) or getattr(e, "number", None) or e.args[0]
        check(f"{client} error number", number, 208)

    cur.execute("SELECT DB_NAME()")
    check(f"{client} DB_NAME()", cur.fetchall(), [("Sales",)])
    cur.execute(ENCRYPT_QUERY)
    check(f"{client} encrypt_option", cur.fetchall(), [("TRUE" if encrypted else "FALSE",)])
    conn.close()

    try:
        connect(client, port, password="wrong", cafile=cafile).close()
        failures.append(f"{client}: a wrong password was accepted")
    except database_error as e:
        if client == "pymssql" and refusals_seen:
            # pymssql keeps the server's text of the first refused login in a process only.
            check(f"{client} refused login number", e.args[0][0], 18456)
        else:
            check(f"{client} refused login: {e}", "Login failed for user 'sa'." in str(e), True)
        refusals_seen.append(e)


def run_offered(client, port, cafile):
    """A server with a certificate that does not require TLS: the client's choice holds."""
    if client == "pytds":
        cases = [("ENCRYPT_ON", {"cafile": cafile}, "TRUE"),
                 ("login only", {"cafile": cafile, "login_only": True}, "FALSE"),
                 ("no TLS", {}, "FALSE")]
    else:
        # db-lib asks for encryption only where available (ENCRYPT_OFF): the login alone.
        cases = [("default", {}, "FALSE")]
    for what, kw, want in cases:
        check(f"{client} offered TLS, {what}", encrypt_option(connect(client, port, **kw)), [(want,)])


def main():
    binary, client = sys.argv[1], sys.argv[2]
    for tls in ("off", "required", "offered"):
        server = Server(binary, tls)
        try:
            if tls == "offered":
                run_offered(client, server.port, server.cafile)
            else:
                run(client, server.port,
                    server.cafile if tls == "required" and client == "pytds" else None,
                    encrypted=tls == "required")
        finally:
            server.close()
    for f in failures:
        print("FAIL", f)
    print(f"{client}: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
