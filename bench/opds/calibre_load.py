"""Adds the generated EPUBs of make_epubs.py to a calibre library in one process.

usage: calibre-debug -e calibre_load.py -- LIBRARY BOOKS_DIR

`calibredb add` reads each file's metadata in a worker process of its own; on a busy machine
that manages about one book a second, hours for the benchmark's 10,000 books. The generated
books' metadata is known from their file names, so this adds the same files with the same title,
author, language and publisher through calibre's library interface in a single pass.
"""

import os
import sys

from calibre.ebooks.metadata.book.base import Metadata
from calibre.library import db


def main(library, books):
    cache = db(library).new_api
    batch = []
    for name in sorted(os.listdir(books)):
        if not (name.startswith("book") and name.endswith(".epub")):
            continue
        n = int(name[4:-5])
        mi = Metadata(f"Generated Book {n}", [f"Author {n % 97}"])
        mi.languages = ["eng"]
        mi.publisher = "Bench Press"
        mi.tags = [f"Subject {n % 13}"]
        batch.append((mi, {"EPUB": os.path.join(books, name)}))
    for start in range(0, len(batch), 500):
        cache.add_books(batch[start:start + 500])
    print(len(batch))


args = [a for a in sys.argv[1:] if a != "--"]
main(args[-2], args[-1])
