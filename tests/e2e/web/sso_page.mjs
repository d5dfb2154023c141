// Opens the placeholder page of a server that signs in through an identity provider, in
// headless Chromium: at the root and at the sign-in's return address (/oauth2-callback with a
// code), it says how to sign in under single sign-on, offers neither the first-run setup nor the
// password sign-in the server refuses then, and at the return address shows that address whole.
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
  const seen = async (path) => {
    const res = await page.goto(`${base}${path}`, { waitUntil: 'load' });
    if (res.status() !== 200) fail(`${path} answered ${res.status()}`);
    await page.waitForFunction(() => document.body.dataset.state !== undefined, { timeout: 30000 });
    return page.evaluate(() => {
      const shown = (id) => !document.getElementById(id).hidden;
      const visible = (el) => el.offsetParent !== null;
      return {
        sso: shown('sso'),
        callback: shown('sso-callback'),
        address: document.getElementById('callback-address').textContent,
        setup: shown('setup-pending'),
        password: shown('setup-done'),
        state: document.getElementById('state').textContent,
        // What a person can see and copy: no command that the server refuses under single sign-on.
        visibleCommands: [...document.querySelectorAll('pre')].filter(visible).map((p) => p.textContent).join('\n'),
      };
    });
  };

  let shown = await seen('/');
  if (!shown.sso || shown.callback || shown.setup || shown.password) fail(`root page shows ${JSON.stringify(shown)}`);
  if (!/single sign-on/i.test(shown.state)) fail(`root page says "${shown.state}"`);
  if (/\/api\/v1\/(setup|auth\/login)/.test(shown.visibleCommands)) fail(`root page offers ${shown.visibleCommands}`);
  console.log('single sign-on root page: ok');

  const back = '/oauth2-callback?code=a-code-from-the-provider&state=its-state';
  shown = await seen(back);
  if (!shown.sso || !shown.callback || shown.setup || shown.password) fail(`return page shows ${JSON.stringify(shown)}`);
  if (shown.address !== `${base}${back}`) fail(`return page shows the address ${shown.address}`);
  if (/\/api\/v1\/(setup|auth\/login)/.test(shown.visibleCommands.replace(shown.address, ''))) {
    fail(`return page offers ${shown.visibleCommands}`);
  }
  console.log('single sign-on return page: ok');

  // Without a code it is the page of any other address.
  shown = await seen('/oauth2-callback');
  if (!shown.sso || shown.callback) fail(`return page without a code shows ${JSON.stringify(shown)}`);
  console.log('single sign-on return page without a code: ok');
} finally {
  await browser.close();
}
