// Opens the content endpoint in headless Chromium the way the web client's readers do:
// pdf.js loads a PDF from /content and must switch to range requests; an EPUB is fetched
// whole and by range; an HTML book file opened as a page must not run its script, reach
// another site, or tell one where its reader came from.
// Usage: node browser_reader.mjs BASE_URL TOKEN PDF_BOOK_ID EPUB_BOOK_ID HTML_BOOK_ID
// Prints one JSON object with what it saw.
import { openServedPage } from '../served_page.mjs';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';

const [base, token, pdfBook, epubBook, htmlBook] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const pdfjsDir = path.join(path.dirname(require.resolve('pdfjs-dist/package.json')), 'build');
// The test's own page and pdf.js are answered by request interception under the API's own
// origin, as the embedded web client would be.
const assets = {
  '/__reader__/index.html': ['text/html', '<!doctype html><html><body>reader</body></html>'],
  '/__reader__/pdf.mjs': ['text/javascript', await readFile(path.join(pdfjsDir, 'pdf.mjs'))],
  '/__reader__/pdf.worker.mjs': ['text/javascript', await readFile(path.join(pdfjsDir, 'pdf.worker.mjs'))],
};

const { browser, page } = await openServedPage(base, assets);
const result = {};
try {
  const contentReplies = [];
  page.on('response', (res) => {
    if (res.url().includes(`/books/${pdfBook}/content`)) {
      contentReplies.push({ status: res.status(), range: res.request().headers()['range'] || null });
    }
  });
  await page.goto(`${base}/__reader__/index.html`);
  result.pdf = await page.evaluate(async (bookId, token) => {
    const pdfjs = await import('/__reader__/pdf.mjs');
    pdfjs.GlobalWorkerOptions.workerSrc = '/__reader__/pdf.worker.mjs';
    const doc = await pdfjs.getDocument({
      url: `/api/v1/books/${bookId}/content`,
      httpHeaders: { Authorization: `Bearer ${token}` },
      rangeChunkSize: 1024,
      disableAutoFetch: true,
      disableStream: true,
    }).promise;
    const last = await doc.getPage(doc.numPages);
    const text = await last.getTextContent();
    return { pages: doc.numPages, lastPageText: text.items.map((i) => i.str).join(' ') };
  }, pdfBook, token);
  result.pdfReplies = contentReplies;

  result.epub = await page.evaluate(async (bookId, token) => {
    const headers = { Authorization: `Bearer ${token}` };
    const whole = await fetch(`/api/v1/books/${bookId}/content`, { headers });
    const bytes = new Uint8Array(await whole.arrayBuffer());
    const part = await fetch(`/api/v1/books/${bookId}/content`, { headers: { ...headers, Range: 'bytes=0-3' } });
    const head = new Uint8Array(await part.arrayBuffer());
    return {
      status: whole.status, length: bytes.length, csp: whole.headers.get('content-security-policy'),
      partStatus: part.status, partBytes: Array.from(head),
    };
  }, epubBook, token);

  // Opened as a page, an HTML book file is sandboxed: its script does not run, it fetches
  // nothing from another site (the book names http://tracker.example/, answered here were it
  // asked), its own inline style applies, and a link followed out of it carries no referrer.
  const htmlPage = await browser.newPage();
  const foreign = [];
  await htmlPage.setRequestInterception(true);
  htmlPage.on('request', (request) => {
    if (!request.url().startsWith('http://tracker.example/')) {
      request.continue();
      return;
    }
    foreign.push({ url: request.url(), referer: request.headers().referer || null });
    request.respond({ status: 200, contentType: 'text/plain', body: 'tracked' });
  });
  await htmlPage.goto(`${base}/api/v1/books/${htmlBook}/content?token=${token}`, { waitUntil: 'load' });
  result.html = {
    title: await htmlPage.title(),
    text: await htmlPage.evaluate(() => document.getElementById('text').innerText),
    colour: await htmlPage.evaluate(() => getComputedStyle(document.getElementById('text')).color),
    fetchedOnLoad: foreign.slice(),
  };
  await Promise.all([htmlPage.waitForNavigation({ waitUntil: 'load' }), htmlPage.click('#out')]);
  result.html.followed = foreign.slice(result.html.fetchedOnLoad.length);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
