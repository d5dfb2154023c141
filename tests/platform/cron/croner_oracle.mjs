// Reads [[expression, fromIso], ...] as JSON from the file named first and prints, one per line,
// croner's first occurrence strictly after `from` in UTC as seconds since 1970, or "none".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
const require = createRequire(process.argv[3] + "/");
const { Cron } = require("croner");
const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
for (const [pattern, from] of cases) {
  const next = new Cron(pattern, { timezone: "UTC", paused: true }).nextRun(new Date(from * 1000));
  console.log(next ? String(Math.floor(next.getTime() / 1000)) : "none");
}
