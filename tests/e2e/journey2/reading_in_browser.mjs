// A reader's hour with an EPUB in headless Chromium, through the web readers' endpoints only:
// epub.js opens the book as an unpacked directory under /api/v1/epub/{id}/file/ (the package
// described by /api/v1/epub/{id}/info), and the page saves what a web reader saves, with
// fetch() and the signed-in user's token, from positions epub.js computed on the shown text.
//
// Usage: node reading_in_browser.mjs BASE_URL TOKEN BOOK_ID read|resume
//   read    shows the last chapter, selects the first words of its first paragraph and saves the
//           reading position, a highlight of the selection, a note on it, a bookmark of the
//           shown page and the reading session; prints what it saved and every status.
//   resume  reads back the saved position, highlights, notes and bookmarks, opens the book at
//           the saved position and resolves the highlight's CFI to text again; prints all that.
// Prints one JSON object, or {"error": ...}.
import { epubReaderAssets, openServedPage, showEpubReaderPage } from '../served_page.mjs';

const [base, token, bookId, mode] = process.argv.slice(2);
const assets = await epubReaderAssets('/__journey2__');
const timer = setTimeout(() => { console.log(JSON.stringify({ error: 'timed out' })); process.exit(0); }, 90000);

const { browser, page } = await openServedPage(base, assets);
let result;
try {
  const fileStatuses = [];
  page.on('response', (res) => {
    if (res.url().includes(`/epub/${bookId}/file/`)) {
      fileStatuses.push({ path: decodeURIComponent(res.url().split('/file/')[1]), status: res.status(),
                          kind: res.request().resourceType() });
    }
  });
  await showEpubReaderPage(page, base, '/__journey2__', token);
  result = await page.evaluate(async (bookId, token, mode) => {
    const headers = { Authorization: `Bearer ${token}` };
    const api = async (method, url, body) => {
      const res = await fetch(url, {
        method,
        headers: body === undefined ? headers : { ...headers, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      let json = null;
      try { json = text ? JSON.parse(text) : null; } catch (e) { json = text; }
      return { status: res.status, body: json };
    };

    const info = await api('GET', `/api/v1/epub/${bookId}/info`);
    const book = ePub(`/api/v1/epub/${bookId}/file/`, { openAs: 'directory', replacements: 'blobUrl' });
    await book.ready;
    const rendition = book.renderTo('area', { width: 600, height: 400, spread: 'none' });
    const out = { infoStatus: info.status, infoSpine: Array.isArray(info.body && info.body.spine) ? info.body.spine.length : null,
                  spine: book.spine.spineItems.length, title: book.packaging.metadata.title };

    if (mode === 'read') {
      const record = await api('GET', `/api/v1/books/${bookId}`);
      const fileId = record.body && record.body.primaryFile && record.body.primaryFile.id;
      // The last chapter that holds a paragraph: the reader has read up to it.
      const linear = book.spine.spineItems.filter((item) => item.linear);
      let contents = null;
      let paragraph = null;
      let item = null;
      for (const candidate of linear.slice().reverse()) {
        await rendition.display(candidate.href);
        contents = rendition.getContents()[0];
        paragraph = contents && [...contents.document.querySelectorAll('p')].find((p) => p.textContent.trim().length > 12);
        if (paragraph) { item = candidate; break; }
      }
      if (!paragraph) return { ...out, error: 'no paragraph in any chapter' };
      const textNode = [...paragraph.childNodes].find((n) => n.nodeType === 3 && n.textContent.trim().length > 12);
      const range = contents.document.createRange();
      const start = textNode.textContent.search(/\S/);
      range.setStart(textNode, start);
      range.setEnd(textNode, start + 12);
      const selected = range.toString();
      const rangeCfi = contents.cfiFromRange(range);
      // The location is known once the shown page has been laid out.
      let where = rendition.currentLocation();
      if (!where || !where.start) where = await new Promise((resolve) => rendition.once('relocated', resolve));
      const positionCfi = where.start.cfi;
      await book.locations.generate(200);
      const percent = Math.round(book.locations.percentageFromCfi(positionCfi) * 1000) / 10;
      const chapter = (book.navigation.toc.find((t) => t.href.split('#')[0].endsWith(item.href.split('/').pop())) || {}).label;
      const chapterTitle = chapter ? chapter.trim() : item.href;
      const begun = new Date(Date.now() - 25 * 60 * 1000);

      const saved = {
        progress: await api('POST', '/api/v1/books/progress', {
          bookId: Number(bookId),
          fileProgress: { bookFileId: fileId, positionData: positionCfi, positionHref: item.href, progressPercent: percent },
        }),
        highlight: await api('POST', '/api/v1/annotations', {
          bookId: Number(bookId), cfi: rangeCfi, text: selected, color: '#FACC15', style: 'highlight',
          note: 'the first words', chapterTitle,
        }),
        note: await api('POST', '/api/v2/book-notes', {
          bookId: Number(bookId), cfi: rangeCfi, selectedText: selected, noteContent: 'Read this again.', chapterTitle,
        }),
        bookmark: await api('POST', '/api/v1/bookmarks', { bookId: Number(bookId), cfi: positionCfi, title: chapterTitle }),
        session: await api('POST', '/api/v1/reading-sessions', {
          bookId: Number(bookId), bookType: 'EPUB', startTime: begun.toISOString(), endTime: new Date().toISOString(),
          durationSeconds: 1500, durationFormatted: '25m 0s', startProgress: 0, endProgress: percent,
          progressDelta: percent, startLocation: book.spine.spineItems[0].href, endLocation: positionCfi,
        }),
      };
      return { ...out, fileId, href: item.href, positionCfi, percent, rangeCfi, selected, chapterTitle, saved };
    }

    const record = await api('GET', `/api/v1/books/${bookId}`);
    const progress = record.body && record.body.epubProgress;
    const highlights = await api('GET', `/api/v1/annotations/book/${bookId}`);
    const notes = await api('GET', `/api/v2/book-notes/book/${bookId}`);
    const bookmarks = await api('GET', `/api/v1/bookmarks/book/${bookId}`);
    let resumedHref = null;
    let highlightText = null;
    if (progress && progress.cfi) {
      await rendition.display(progress.cfi);
      let where = rendition.currentLocation();
      if (!where || !where.start) where = await new Promise((resolve) => rendition.once('relocated', resolve));
      resumedHref = where.start.href;
    }
    const first = Array.isArray(highlights.body) ? highlights.body[0] : null;
    if (first) {
      const range = await book.getRange(first.cfi);
      highlightText = range ? range.toString() : null;
    }
    return { ...out, recordStatus: record.status, progress, resumedHref, highlightText,
             highlights: highlights.body, notes: notes.body, bookmarks: bookmarks.body };
  }, bookId, token, mode);
  result.fileStatuses = fileStatuses;
} catch (e) {
  result = { error: String(e && e.stack || e) };
} finally {
  await browser.close();
}
clearTimeout(timer);
console.log(JSON.stringify(result));
