// Opens the reader endpoints in headless Chromium the way the web client's readers do: epub.js
// (npm epubjs) opens an EPUB as an unpacked book through /epub/{id}/file/ with the token header
// and shows its first chapter and table of contents; an <audio> element plays the audiobook
// stream and seeks in it.
// Usage: node browser_readers.mjs BASE_URL TOKEN EPUB_BOOK_ID AUDIO_BOOK_ID
// Prints one JSON object with what it saw.
import { epubReaderAssets, openServedPage, showEpubReaderPage } from '../served_page.mjs';

const [base, token, epubBook, audioBook] = process.argv.slice(2);
// The test's own page and the reader library are answered by request interception under the
// API's own origin, as the embedded web client would be.
const assets = await epubReaderAssets('/__reader__');

const { browser, page } = await openServedPage(base, assets, ['--autoplay-policy=no-user-gesture-required']);
const result = { epubRequests: [], audioReplies: [] };
// The timer goes once the step has settled: a timer still pending keeps node running after the
// result is printed, until it fires.
const withTimeout = (promise, ms, what) => {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
};
try {
  page.on('response', (res) => {
    const url = res.url();
    if (url.includes(`/epub/${epubBook}/file/`)) {
      result.epubRequests.push({
        path: decodeURIComponent(url.split('/file/')[1]), status: res.status(), type: res.headers()['content-type'],
        kind: res.request().resourceType(),
      });
    }
    if (url.includes(`/audiobook/${audioBook}/stream`)) {
      result.audioReplies.push({ status: res.status(), range: res.request().headers()['range'] || null });
    }
  });
  page.on('pageerror', (e) => { result.pageErrors = (result.pageErrors || []).concat(String(e)); });
  await showEpubReaderPage(page, base, '/__reader__', token);

  result.epub = await withTimeout(page.evaluate(async (bookId, token) => {
    const book = ePub(`/api/v1/epub/${bookId}/file/`, {
      openAs: 'directory',
      // Style sheets and images are fetched with the header too and handed to the chapter's
      // frame as blob URLs, as a reader behind token authentication must.
      replacements: 'blobUrl',
    });
    await book.ready;
    const nav = await book.loaded.navigation;
    const rendition = book.renderTo('area', { width: 600, height: 400, spread: 'none' });
    // The first linear chapter after any title page.
    const target = book.spine.spineItems.find((item) => item.linear && item.href.includes('ch')) || book.spine.spineItems[0];
    await rendition.display(target.href);
    const contents = rendition.getContents()[0];
    return {
      title: book.packaging.metadata.title,
      toc: nav.toc.map((item) => item.label.trim()),
      spine: book.spine.spineItems.length,
      shownText: contents ? contents.document.body.textContent : null,
    };
  }, epubBook, token), 60000, 'epub.js');

  result.audio = await withTimeout(page.evaluate(async (bookId, token) => {
    const audio = document.createElement('audio');
    audio.preload = 'auto';
    audio.muted = true;
    document.body.appendChild(audio);
    const once = (name) => new Promise((resolve, reject) => {
      audio.addEventListener(name, resolve, { once: true });
      audio.addEventListener('error', () => reject(new Error(`audio error ${audio.error && audio.error.code}`)), { once: true });
    });
    const loaded = once('loadedmetadata');
    audio.src = `/api/v1/audiobook/${bookId}/stream?token=${encodeURIComponent(token)}`;
    await loaded;
    const duration = audio.duration;
    const seeked = once('seeked');
    audio.currentTime = duration * 0.8;
    await seeked;
    const at = audio.currentTime;
    await audio.play();
    await new Promise((resolve) => setTimeout(resolve, 300));
    return { duration, seekedTo: at, playedFrom: audio.currentTime, readyState: audio.readyState };
  }, audioBook, token), 60000, 'audio element');
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
