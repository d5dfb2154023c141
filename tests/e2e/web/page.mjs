// Opens the served placeholder page in headless Chromium and checks what a person would see:
// the page itself (title, heading, the style sheet applied), a client page address that
// falls back to the same page, and the API page its link leads to.
import puppeteer from 'puppeteer-core';

const base = process.env.BASE;
const fail = (message) => { console.error(`FAIL: ${message}`); process.exit(1); };

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
try {
  const page = await browser.newPage();
  const failed = [];
  page.on('requestfailed', (r) => failed.push(r.url()));
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });

  let res = await page.goto(`${base}/`, { waitUntil: 'load' });
  if (res.status() !== 200) fail(`root answered ${res.status()}`);
  if ((await page.title()) !== 'Folioark') fail(`title is ${await page.title()}`);
  const heading = await page.$eval('h1', (h) => h.textContent.trim());
  if (heading !== 'Folioark is running') fail(`heading is "${heading}"`);
  // The embedded style sheet arrived and applies.
  const width = await page.$eval('main', (m) => getComputedStyle(m).maxWidth);
  if (width === 'none') fail('the style sheet did not apply');
  const links = await page.$$eval('a', (as) => as.map((a) => a.getAttribute('href')));
  for (const want of ['/api.html', '/api/v1/opds']) if (!links.includes(want)) fail(`no link to ${want}`);
  if (failed.length) fail(`requests failed: ${failed.join(', ')}`);
  console.log('root page: ok');

  // The page fills in its own address and the step that fits the server's state: a fresh
  // server asks for the first administrator, a set-up one for signing in and adding books.
  const stateOf = async () => {
    await page.waitForFunction(() => document.body.dataset.state !== undefined, { timeout: 30000 });
    return page.evaluate(() => ({
      state: document.body.dataset.state,
      origins: [...document.querySelectorAll('.origin')].map((s) => s.textContent),
      pending: !document.getElementById('setup-pending').hidden,
      done: !document.getElementById('setup-done').hidden,
      text: document.getElementById('state').textContent,
    }));
  };
  let shown = await stateOf();
  if (shown.state !== 'setup-pending' || !shown.pending || shown.done) fail(`fresh server shows ${JSON.stringify(shown)}`);
  if (!shown.origins.length || shown.origins.some((o) => o !== base)) fail(`commands name ${shown.origins}, not ${base}`);
  if ((await page.content()).includes('this-server')) fail('a placeholder address is left on the page');
  // Sent by the server's own page, as the browser sends it (with its Origin and Sec-Fetch-Site).
  const setup = await page.evaluate(async () => {
    const r = await fetch('/api/v1/setup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'admin', email: 'admin@example.org', name: 'Admin', password: 'a long password' }),
    });
    return { status: r.status, text: await r.text() };
  });
  if (setup.status !== 200 && setup.status !== 201) fail(`setup answered ${setup.status} ${setup.text}`);
  await page.reload({ waitUntil: 'load' });
  shown = await stateOf();
  if (shown.state !== 'set-up' || shown.pending || !shown.done) fail(`set-up server shows ${JSON.stringify(shown)}`);
  if (!/sign in/i.test(shown.text)) fail(`set-up server says "${shown.text}"`);
  if (shown.origins.some((o) => o !== base)) fail(`commands name ${shown.origins}, not ${base}`);
  console.log('home page state: ok');

  res = await page.goto(`${base}/library/5/book/12`, { waitUntil: 'load' });
  if (res.status() !== 200) fail(`deep link answered ${res.status()}`);
  if ((await page.$eval('h1', (h) => h.textContent.trim())) !== 'Folioark is running') fail('deep link is not the shell');
  console.log('deep link: ok');

  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#api-docs')]);
  if (new URL(page.url()).pathname !== '/api.html') fail(`API link led to ${page.url()}`);
  const apiHeading = await page.$eval('h1', (h) => h.textContent.trim());
  if (apiHeading !== 'Folioark API') fail(`API page heading is "${apiHeading}"`);
  console.log('API page: ok');

  // A reload is answered from the entity tag.
  res = await page.goto(`${base}/`, { waitUntil: 'load' });
  const again = await page.reload({ waitUntil: 'load' });
  if (![200, 304].includes(again.status())) fail(`reload answered ${again.status()}`);
  if (failed.length) fail(`requests failed: ${failed.join(', ')}`);
  console.log('reload: ok');
} finally {
  await browser.close();
}
