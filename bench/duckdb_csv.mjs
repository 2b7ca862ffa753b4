// The peer of the CSV to NDJSON benchmark: DuckDB (its library shipped in the npm package) reads
// the CSV and writes newline-delimited JSON on 8 threads, as one whole process.
//
//   node bench/duckdb_csv.mjs IN.csv OUT.ndjson [THREADS]
import { DuckDBInstance } from '@duckdb/node-api';

const [input, output, threads = '8'] = process.argv.slice(2);
if (!input || !output || !/^[1-9][0-9]*$/.test(threads)) {
  console.error('usage: node bench/duckdb_csv.mjs IN.csv OUT.ndjson [THREADS]');
  process.exit(2);
}
// DuckDB takes a path with glob characters as a pattern of files: such a path is refused.
if (/[*?[\]{}]/.test(input)) {
  console.error(`duckdb_csv: the input path ${input} holds glob characters`);
  process.exit(2);
}
// The paths go into the statement as SQL string literals, their quotes doubled.
const lit = (s) => "'" + s.replaceAll("'", "''") + "'";
const db = await DuckDBInstance.create(':memory:', { threads });
const conn = await db.connect();
await conn.run(`COPY (SELECT * FROM read_csv(${lit(input)})) TO ${lit(output)} (FORMAT JSON)`);
conn.closeSync();
db.closeSync();
