// Opens one PDF in headless Chromium with pdf.js the way the web client's PDF reader does: from
// the server's own origin, with the signed-in user's token, reading the last page's text.
// Usage: node pdf_in_browser.mjs BASE_URL TOKEN PDF_PATH
// PDF_PATH is the server path the reader loads (the book's content route).
// Prints one JSON object: {pages, lastPageText, statuses} or {error}.
import { openServedPage } from '../served_page.mjs';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';

const [base, token, pdfPath] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const pdfjsDir = path.join(path.dirname(require.resolve('pdfjs-dist/package.json')), 'build');
// The page and pdf.js are answered by request interception under the server's origin, as the
// embedded web client would serve them.
const assets = {
  '/__journey__/index.html': ['text/html', '<!doctype html><html><body>reader</body></html>'],
  '/__journey__/pdf.mjs': ['text/javascript', await readFile(path.join(pdfjsDir, 'pdf.mjs'))],
  '/__journey__/pdf.worker.mjs': ['text/javascript', await readFile(path.join(pdfjsDir, 'pdf.worker.mjs'))],
};
const timer = setTimeout(() => { console.log(JSON.stringify({ error: 'timed out' })); process.exit(0); }, 60000);

const { browser, page } = await openServedPage(base, assets);
let result;
try {
  const statuses = [];
  page.on('response', (res) => {
    if (res.url().includes(pdfPath)) statuses.push(res.status());
  });
  await page.goto(`${base}/__journey__/index.html`);
  result = await page.evaluate(async (pdfPath, token) => {
    const pdfjs = await import('/__journey__/pdf.mjs');
    pdfjs.GlobalWorkerOptions.workerSrc = '/__journey__/pdf.worker.mjs';
    const doc = await pdfjs.getDocument({
      url: pdfPath,
      httpHeaders: { Authorization: `Bearer ${token}` },
      rangeChunkSize: 1024,
      disableAutoFetch: true,
      disableStream: true,
    }).promise;
    const last = await doc.getPage(doc.numPages);
    const text = await last.getTextContent();
    return { pages: doc.numPages, lastPageText: text.items.map((i) => i.str).join(' ') };
  }, pdfPath, token);
  result.statuses = statuses;
} catch (e) {
  result = { error: String(e) };
} finally {
  await browser.close();
}
clearTimeout(timer);
console.log(JSON.stringify(result));
