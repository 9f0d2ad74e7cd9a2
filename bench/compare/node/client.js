// One timed run of tedious for scripts/compare.py:  node client.js PORT ROWS [small | csv FILE]
// Big: every row of "SELECT bench" into an array, then JSON.stringify. Small: ROWS calls of
// open, SELECT 1, close. Csv: the rows of "SELECT bench" written to FILE as they arrive.
const fs = require("fs");
const { Connection, Request } = require("tedious");

function rssKib() {
  const m = fs.readFileSync("/proc/self/status", "utf8").match(/VmRSS:\s+(\d+)/);
  return m ? Number(m[1]) : -1;
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const c = new Connection({
      server: "127.0.0.1",
      authentication: { type: "default", options: { userName: "u", password: "p" } },
      options: { port, encrypt: false, trustServerCertificate: true, tdsVersion: "7_4",
                 rowCollectionOnRequestCompletion: false, useColumnNames: false },
    });
    c.on("connect", (err) => (err ? reject(err) : resolve(c)));
    c.connect();
  });
}

function run(c, sql) {
  return new Promise((resolve, reject) => {
    const rows = [];
    let names = [];
    const r = new Request(sql, (err) => (err ? reject(err) : resolve({ names, rows })));
    r.on("columnMetadata", (cols) => { names = cols.map((col) => col.colName); });
    r.on("row", (cols) => {
      rows.push(cols.map((col) => (Buffer.isBuffer(col.value) ? "0x" + col.value.toString("hex").toUpperCase() : col.value)));
    });
    c.execSqlBatch(r);
  });
}

function csvField(v) {
  if (v === null || v === undefined) return "";
  if (Buffer.isBuffer(v)) return "0x" + v.toString("hex").toUpperCase();
  if (v instanceof Date) v = v.toISOString();
  if (typeof v === "boolean") v = v ? 1 : 0;
  const s = String(v);
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

// Rows go out in chunks of about 1 MiB as they arrive, so memory stays flat.
function exportCsv(c, sql, file) {
  return new Promise((resolve, reject) => {
    const fd = fs.openSync(file, "w");
    let pending = [], size = 0, n = 0;
    const flush = () => { fs.writeSync(fd, pending.join("")); pending = []; size = 0; };
    const r = new Request(sql, (err) => {
      flush();
      fs.closeSync(fd);
      err ? reject(err) : resolve(n);
    });
    const add = (line) => { pending.push(line); size += line.length; if (size >= 1 << 20) flush(); };
    r.on("columnMetadata", (cols) => add(cols.map((col) => csvField(col.colName)).join(",") + "\r\n"));
    r.on("row", (cols) => { add(cols.map((col) => csvField(col.value)).join(",") + "\r\n"); n++; });
    c.execSqlBatch(r);
  });
}

async function main() {
  const port = Number(process.argv[2]);
  const count = Number(process.argv[3]);
  const small = process.argv[4] === "small";
  const exportFile = process.argv[4] === "csv" ? process.argv[5] : null;
  const before = rssKib();
  const t0 = process.hrtime.bigint();
  let n = 0;
  if (small) {
    for (let i = 0; i < count; i++) {
      const c = await connect(port);
      await run(c, "SELECT 1");
      c.close();
      n++;
    }
  } else if (exportFile) {
    const c = await connect(port);
    n = await exportCsv(c, "SELECT bench", exportFile);
    c.close();
  } else {
    const c = await connect(port);
    const { names, rows } = await run(c, "SELECT bench");
    const text = JSON.stringify({ columns: names, rows });
    c.close();
    n = rows.length;
    if (text.length === 0) n = -1;
  }
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(JSON.stringify({ seconds: s, rows: n, rss_before_kib: before }));
}

main().catch((e) => { console.error(String(e)); process.exit(1); });
