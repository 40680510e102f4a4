// The list limit of bench/list_limit.cpp, run on the peer's SQLite: the same
// page and count statements, bound the same way, stepped through
// better-sqlite3 (which bundles its own SQLite build) on one thread with the
// statements prepared once, every column of every row read. Prints list
// operations (one page plus one count) per second and the SQLite version.
// Against `list_limit DATA_DB SECONDS 1` it shows how much of the records
// list's cost is the SQLite engine each side links.
//
//   node list_engine.js DATA_DB [SECONDS]
'use strict';
const Database = require('better-sqlite3');

const [dbPath, secondsArg] = process.argv.slice(2);
if (!dbPath) {
  process.stderr.write('usage: node list_engine.js DATA_DB [SECONDS]\n');
  process.exit(2);
}
const seconds = Number(secondsArg || 10);

const db = new Database(dbPath, { readonly: true, fileMustExist: true });
db.pragma('cache_size = -32000');
db.pragma('temp_store = MEMORY');

const page = db
  .prepare(
    'SELECT `posts`.* FROM "posts" WHERE (`posts`.`status` = ? AND `posts`.`views` > ?) ' +
      'ORDER BY `posts`.`created` DESC LIMIT 30',
  )
  .raw();
const count = db
  .prepare('SELECT COUNT(*) FROM "posts" WHERE (`posts`.`status` = ? AND `posts`.`views` > ?)')
  .pluck();
const views = 100;

let ops = 0;
let rows = 0;
const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
while (process.hrtime.bigint() < end) {
  for (const row of page.iterate('published', views)) rows += row.length > 0 ? 1 : 0;
  if (count.get('published', views) < 0) throw new Error('negative count');
  ops++;
}
const version = db.prepare('SELECT sqlite_version()').pluck().get();
process.stdout.write(`${(ops / seconds).toFixed(1)} list ops/s (SQLite ${version}, ${rows / ops} rows a page)\n`);
