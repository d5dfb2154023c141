// Headless Chromium with one page on which the test's own files (its page and the reader
// libraries) are answered by request interception under the server's origin, as the embedded
// web client would serve them; every other request goes to the server.
//   assets: { '/path': [contentType, body] } under `base`'s origin.
import puppeteer from 'puppeteer-core';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';

export async function openServedPage(base, assets, extraArgs = []) {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', ...extraArgs],
  });
  try {
    const page = await browser.newPage();
    // Without the HTTP cache: a cached whole file would turn range requests into
    // revalidations (304), which the curl tests cover.
    await page.setCacheEnabled(false);
    await page.setRequestInterception(true);
    page.on('request', (req) => {
      const url = new URL(req.url());
      const asset = url.origin === base ? assets[url.pathname] : undefined;
      if (asset) req.respond({ status: 200, contentType: asset[0], body: asset[1] });
      else req.continue();
    });
    return { browser, page };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

// The assets of a page that reads EPUBs with epub.js (npm epubjs and jszip), under `prefix`:
// index.html with a 600x400 #area to render into, jszip.js and epub.js.
export async function epubReaderAssets(prefix) {
  const require = createRequire(import.meta.url);
  const dist = (name) => path.join(path.dirname(require.resolve(`${name}/package.json`)), 'dist');
  return {
    [`${prefix}/index.html`]: ['text/html', '<!doctype html><html><body><div id="area" style="width:600px;height:400px"></div></body></html>'],
    [`${prefix}/jszip.js`]: ['text/javascript', await readFile(path.join(dist('jszip'), 'jszip.min.js'))],
    [`${prefix}/epub.js`]: ['text/javascript', await readFile(path.join(dist('epubjs'), 'epub.min.js'))],
  };
}

// Opens the page of epubReaderAssets(prefix) with epub.js loaded; its API requests carry the token.
export async function showEpubReaderPage(page, base, prefix, token) {
  await page.goto(`${base}${prefix}/index.html`);
  await page.addScriptTag({ url: `${prefix}/jszip.js` });
  await page.addScriptTag({ url: `${prefix}/epub.js` });
  // epub.js sends its request headers with the package documents only.
  await sendTokenWithApiRequests(page, token);
}

// Every API request the page's scripts make with XMLHttpRequest (epub.js among them) carries the
// signed-in user's token header, as a web client's HTTP interceptor adds it. Call after goto.
export async function sendTokenWithApiRequests(page, token) {
  await page.evaluate((token) => {
    const open = XMLHttpRequest.prototype.open;
    const send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.open = function (method, url, ...rest) {
      this.apiRequest = new URL(url, location.href).pathname.startsWith('/api/');
      return open.call(this, method, url, ...rest);
    };
    XMLHttpRequest.prototype.send = function (...args) {
      if (this.apiRequest) {
        try { this.setRequestHeader('Authorization', `Bearer ${token}`); } catch (e) { /* already set */ }
      }
      return send.apply(this, args);
    };
  }, token);
}
