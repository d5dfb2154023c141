// An uploaded icon opened directly in headless Chromium: does its script run in the server's
// origin? Prints one JSON line: whether the same markup runs script without the server's
// headers (the control), whether it ran when served, and the width the icon renders at in <img>.
// Usage: node icon_csp.mjs BASE_URL ICON_NAME SVG_MARKUP
import puppeteer from 'puppeteer-core';

const [base, name, markup] = process.argv.slice(2);
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
const settle = () => new Promise((resolve) => setTimeout(resolve, 1000));
try {
  const watch = async () => {
    const page = await browser.newPage();
    const seen = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/ran-')) seen.push(r.url()); });
    return { page, seen };
  };

  // Control: the markup as a document of the server's origin without the icon headers.
  const control = await watch();
  await control.page.goto(`${base}/api/v1/icons`, { waitUntil: 'load' });
  await control.page.setContent(markup, { waitUntil: 'load' });
  await settle();
  const controlRan = control.seen.length > 0 || (await control.page.title()) === 'ran';

  // The icon as the server serves it, opened directly.
  const served = await watch();
  const res = await served.page.goto(`${base}/api/v1/icons/${name}/content`, { waitUntil: 'load' });
  await settle();
  const servedRan = served.seen.length > 0 || (await served.page.title()) === 'ran';

  // Still an image: it renders in <img> on a page of the same origin.
  const imageWidth = await control.page.evaluate(async (src) => {
    document.body.innerHTML = '';
    const img = document.createElement('img');
    img.src = src;
    document.body.appendChild(img);
    await new Promise((resolve, reject) => { img.onload = resolve; img.onerror = () => reject(new Error('img failed')); });
    return img.naturalWidth;
  }, `/api/v1/icons/${name}/content`);

  console.log(JSON.stringify({ controlRan, servedRan, status: res.status(), imageWidth }));
} finally {
  await browser.close();
}
