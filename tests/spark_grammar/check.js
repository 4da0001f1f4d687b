// Reads Spark SQL statements, one JSON text per line, from the files named on the command line
// and prints, one JSON line each, every distinct statement the Spark SQL grammar refuses, with
// the grammar's first complaint. Exits 1 when any is refused, 2 when there is nothing to check.
const { SparkSQL } = require('dt-sql-parser');
const fs = require('fs');

const parser = new SparkSQL();
const seen = new Set();
for (const file of process.argv.slice(2)) {
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.trim() !== '') seen.add(JSON.parse(line));
  }
}
if (seen.size === 0) {
  process.stderr.write('no statements to check\n');
  process.exit(2);
}
let refused = 0;
for (const sql of seen) {
  const errors = parser.validate(sql);
  if (errors.length > 0) {
    refused += 1;
    const e = errors[0];
    process.stdout.write(JSON.stringify({ sql, line: e.startLine, column: e.startColumn, message: e.message }) + '\n');
  }
}
process.stdout.write(`${seen.size} statements checked, ${refused} refused\n`);
process.exit(refused > 0 ? 1 : 0);
