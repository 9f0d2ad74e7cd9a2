// Parses every script the script command's tests kept (tests/e2e/script_fixture.h) with an
// independent T-SQL parser, so that a missing comma, bracket or keyword cannot pass a test that
// only compared texts. Each file is removed once judged; a failure names the file, the batch
// and the parser's message.
//
//   node parse_scripts.js DIR
//
// A file's last extension says what is expected:
//   .sql      every batch parses as it stands;
//   .filled   a template: every batch parses once each "-- <...>" placeholder holds a value;
//   .refused  a template without a key: even filled, it must not parse, so that running it
//             unchanged touches no row.
//
// The parser (node-sql-parser, TransactSQL mode) does not cover all of T-SQL. What it lacks is
// taken out of the text before parsing, case by case, each rule with its reason below; nothing
// else is changed.
'use strict';

const fs = require('fs');
const path = require('path');
const { Parser } = require('node-sql-parser');

const parser = new Parser();

// Each bracketed name becomes [qN] (brackets balanced, "]]" inside taken as one "]"), so that a
// name holding "]]", a line break, "--" or a GO line is one token for the parser, which knows
// no "]]". Strings and comments are passed over as T-SQL reads them. Throws on a bracket, a
// string or a block comment that never closes.
function normalizeNames(text) {
  let out = '';
  let n = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '[') {
      let j = i + 1;
      for (;;) {
        if (j >= text.length) throw new Error('a bracketed name never closes at offset ' + i);
        if (text[j] === ']') {
          if (text[j + 1] === ']') { j += 2; continue; }
          break;
        }
        ++j;
      }
      out += '[q' + (n++) + ']';
      i = j + 1;
    } else if (c === "'") {
      let j = i + 1;
      for (;;) {
        if (j >= text.length) throw new Error('a string never closes at offset ' + i);
        if (text[j] === "'") {
          if (text[j + 1] === "'") { j += 2; continue; }
          break;
        }
        ++j;
      }
      out += text.slice(i, j + 1);
      i = j + 1;
    } else if (text.startsWith('--', i)) {
      const end = text.indexOf('\n', i);
      const j = end < 0 ? text.length : end;
      out += text.slice(i, j);
      i = j;
    } else if (text.startsWith('/*', i)) {
      let depth = 0;
      let j = i;
      do {
        if (text.startsWith('/*', j)) { ++depth; j += 2; }
        else if (text.startsWith('*/', j)) { --depth; j += 2; }
        else if (j >= text.length) throw new Error('a block comment never closes at offset ' + i);
        else ++j;
      } while (depth > 0);
      out += text.slice(i, j);
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Batches end at a line that holds GO alone (names are normalized first: no GO hides in one).
function batches(text) {
  return text.split(/\r?\n[ \t]*GO[ \t]*(?:\r?\n|$)/i).filter((b) => b.trim() !== '');
}

// What the parser's grammar lacks, each taken out or put in a form it reads.
const exclusions = [
  // Column options it does not know: PERSISTED (and the NOT NULL a persisted computed column
  // may carry), ROWGUIDCOL, SPARSE.
  [/\s+(?:PERSISTED(?: NOT NULL)?|ROWGUIDCOL|SPARSE)\b/g, ''],
  // Its DROP reads a two-part name for tables and views only.
  [/^(\s*)DROP (?:PROCEDURE|FUNCTION|TRIGGER) /, '$1DROP TABLE '],
  // UNIQUE NONCLUSTERED INDEX: it reads UNIQUE INDEX and NONCLUSTERED INDEX, not both.
  [/\bCREATE UNIQUE NONCLUSTERED INDEX\b/g, 'CREATE UNIQUE INDEX'],
  // Types it does not know, as a column's type: written as nvarchar(128).
  [/(\[q\d+\] )(?:sysname|xml|image|sql_variant|hierarchyid|geography|geometry)\b/g, '$1nvarchar(128)'],
  // A user-defined type ([schema].[type]) as a column's type.
  [/(\[q\d+\] )\[q\d+\]\.\[q\d+\]/g, '$1int'],
];

// Its T-SQL grammar cannot read REFERENCES at all: a foreign key is parsed by its MySQL grammar,
// which reads the same clause (column lists, ON DELETE / ON UPDATE actions), with the names
// written in backquotes and the table named by two parts.
const foreignKey = /^\s*ALTER TABLE (?:\[q\d+\]\.)?(\[q\d+\]\.\[q\d+\]) ADD CONSTRAINT \[q\d+\] FOREIGN KEY /;

// A module's definition is the server's own text, passed on unchanged but for its first
// keyword, and the parser reads no module: it takes "ALTER PROCEDURE ..." for an assignment to
// a variable named ALTER. A module's batch passes when its statement opens, after comments and
// blanks only, as a CREATE, a CREATE OR ALTER or an ALTER of a module; its body is not parsed.
const moduleHead = new RegExp(
    '^(?:\\s|--[^\\n]*(?:\\n|$)|/\\*[\\s\\S]*?\\*/)*' +
    '(?:CREATE\\s+OR\\s+ALTER|CREATE|ALTER)\\s+(?:PROCEDURE|PROC|VIEW|FUNCTION|TRIGGER)\\b', 'i');
const moduleLike = /^(?:\s|--[^\n]*(?:\n|$)|\/\*[\s\S]*?\*\/)*(?:CREATE|ALTER)\b(?!\s+(?:TABLE|INDEX|UNIQUE|CLUSTERED|NONCLUSTERED)\b)/i;

// What the parser makes of a statement it does not know: an assignment, which no script holds.
const kStatementTypes = new Set(['create', 'alter', 'drop', 'select', 'insert', 'update', 'delete', 'exec']);

function parseBatch(batch) {
  if (moduleLike.test(batch)) {
    if (!moduleHead.test(batch)) throw new Error('no CREATE, CREATE OR ALTER or ALTER of a module');
    return;
  }
  let ast = parseStatement(batch);
  for (const stmt of Array.isArray(ast) ? ast : [ast]) {
    const type = stmt && (stmt.type || (stmt.stmt && stmt.stmt.type));
    if (!kStatementTypes.has(type)) throw new Error('read as a statement of type ' + type);
  }
}

function parseStatement(batch) {
  let text = batch;
  for (const [pattern, replacement] of exclusions) text = text.replace(pattern, replacement);
  const fk = foreignKey.exec(text);
  if (fk) {
    text = text.replace(/^\s*ALTER TABLE (?:\[q\d+\]\.)?/, 'ALTER TABLE ').replace(/\[(q\d+)\]/g, '`$1`');
    return parser.astify(text, { database: 'MySQL' });
  }
  return parser.astify(text, { database: 'TransactSQL' });
}

// A template's placeholders ("-- <type>", "-- <name, type, null>") hold a value.
function fill(text) {
  return text.replace(/-- <[^\r\n]*?>(?=,? *(?:\r?\n|$| @))/g, '0');
}

function judge(file) {
  const mode = path.extname(file).slice(1);
  let text = fs.readFileSync(file, 'utf8');
  if (mode === 'filled' || mode === 'refused') text = fill(text);
  let failure = null;
  try {
    const all = batches(normalizeNames(text));
    if (all.length === 0) throw new Error('no statement');
    all.forEach((b, k) => {
      try {
        parseBatch(b);
      } catch (e) {
        throw new Error('batch ' + (k + 1) + ': ' + String(e.message).slice(0, 300) + '\n    ' +
                        b.slice(0, 400).replace(/\r?\n/g, '\n    '));
      }
    });
  } catch (e) {
    failure = e.message;
  }
  if (mode === 'refused') return failure ? null : 'a template without a key parses: it would run';
  if (mode === 'sql' || mode === 'filled') return failure;
  return 'unknown kind of file';
}

function main() {
  const dir = process.argv[2];
  if (!dir) {
    console.error('usage: node parse_scripts.js DIR');
    process.exit(2);
  }
  const files = fs.readdirSync(dir).sort();
  let failed = 0;
  const counts = {};
  for (const name of files) {
    const file = path.join(dir, name);
    const verdict = judge(file);
    const mode = path.extname(name).slice(1);
    counts[mode] = (counts[mode] || 0) + 1;
    if (verdict) {
      ++failed;
      console.log('FAIL ' + name + ': ' + verdict);
    } else {
      fs.unlinkSync(file);
    }
  }
  console.log('parsed ' + files.length + ' scripts (' +
              Object.entries(counts).map(([k, v]) => v + ' ' + k).join(', ') + '), ' + failed +
              ' failed');
  if (files.length === 0) {
    console.log('no scripts: the script tests keep them under ' + dir);
    process.exit(1);
  }
  process.exit(failed ? 1 : 0);
}

main();
