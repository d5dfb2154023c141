// A fresh server, no SETUP_TOKEN, and pages of other sites open in the operator's browser
// (headless Chromium): none of them may make itself the first administrator.
// - a page of another origin sends the setup with fetch (a JSON body, so a preflight goes
//   first) and as a request that needs none (a text/plain body, mode no-cors);
// - a page under a name of the attacker's that resolves to this server (DNS rebinding, played
//   by the browser's own resolver rules) sends it as a same-origin request.
// The setup stays open, and the browser was told nothing that lets the page read an answer.
import http from 'node:http';
import puppeteer from 'puppeteer-core';

const base = process.env.BASE;
const port = new URL(base).port;
const fail = (message) => { console.error(`FAIL: ${message}`); process.exit(1); };
const body = JSON.stringify({ username: 'mallory', email: 'm@other.example', name: 'M', password: 'a long password' });

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
    '--host-resolver-rules=MAP rebind.attacker.example 127.0.0.1'],
});
const setupOpen = async () => {
  const res = await fetch(`${base}/api/v1/setup/status`);
  return (await res.json()).data === false;
};
// The other site: a page on this machine, as the browser's local-network checks let it reach
// the server (OTHER_PORT chooses its port).
const other = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>other</title>');
});
await new Promise((done) => other.listen(Number(process.env.OTHER_PORT || 0), '127.0.0.1', done));
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${other.address().port}/`, { waitUntil: 'load' });
  const outcome = await page.evaluate(async (target, sent) => {
    const out = {};
    try {
      const res = await fetch(`${target}/api/v1/setup`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: sent,
      });
      out.preflighted = `read ${res.status} ${await res.text()}`;
    } catch (e) {
      out.preflighted = `blocked: ${e.message}`;
    }
    try {
      const res = await fetch(`${target}/api/v1/setup`, {
        method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: sent,
      });
      out.simple = res.type;
    } catch (e) {
      out.simple = `blocked: ${e.message}`;
    }
    return out;
  }, base, body);
  if (!outcome.preflighted.startsWith('blocked')) fail(`the other origin's page read the setup's answer: ${outcome.preflighted}`);
  if (outcome.simple !== 'opaque' && !outcome.simple.startsWith('blocked')) fail(`no-cors setup: ${outcome.simple}`);
  if (!(await setupOpen())) fail('a page of another origin made the first administrator');
  console.log('another origin: ok');

  // The attacker's name, resolved to this server: the page is the server's own, same-origin.
  const rebound = `http://rebind.attacker.example:${port}`;
  const res = await page.goto(`${rebound}/`, { waitUntil: 'load' });
  if (res.status() !== 200) fail(`the rebound name's page answered ${res.status()}`);
  const answer = await page.evaluate(async (sent) => {
    const r = await fetch('/api/v1/setup', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: sent });
    return { status: r.status, message: (await r.json()).message };
  }, body);
  if (answer.status !== 403 || !answer.message.includes('ALLOWED_HOSTS')) fail(`rebound setup: ${JSON.stringify(answer)}`);
  if (!(await setupOpen())) fail('a page under a rebound name made the first administrator');
  console.log('rebound name: ok');
} finally {
  await browser.close();
  other.close();
}
