#!/usr/bin/env python3
"""Expected answers of the statistics routes, computed from the raw rows of a catalogue file.

Usage: golden.py DATABASE USER_ID REQUEST...   prints a JSON array with the expected answer of
each request (a route path, optionally followed by "?" and its query string).

Figures are folded in Python from plain SELECTs of whole tables; SQLite is used only as the
calendar (date, strftime and julianday of one stored text), since the statistics take their
calendar parts from the stored texts exactly as SQLite reads them.
"""
import datetime
import json
import math
import sqlite3
import sys
import time
from urllib.parse import parse_qsl

DB = sqlite3.connect(sys.argv[1])
DB.row_factory = sqlite3.Row
USER = int(sys.argv[2])
PARAMS = {}
CAL = sqlite3.connect(":memory:")


def sql(expr, *args):
    return CAL.execute("SELECT " + expr, args).fetchone()[0]


def table(name):
    return [dict(r) for r in DB.execute(f"SELECT * FROM {name}")]


def rha(x):
    """Rounds halves away from zero."""
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def sint(v):
    """SQLite's CAST(text AS INTEGER): the leading digits, 0 when there are none."""
    if v is None:
        return None
    s = str(v).lstrip()
    sign = 1
    if s[:1] in "+-":
        sign = -1 if s[0] == "-" else 1
        s = s[1:]
    d = ""
    for ch in s:
        if not ch.isdigit():
            break
        d += ch
    return sign * int(d) if d else 0


BOOKS = {b["id"]: b for b in table("book")}
META = {m["book_id"]: m for m in table("book_metadata")}
FILES = table("book_file")
AUTHORS = {a["id"]: a for a in table("author")}
CATEGORIES = {c["id"]: c for c in table("category")}
TAGS = {t["id"]: t for t in table("tag")}
MOODS = {m["id"]: m for m in table("mood")}


def mapping(name, column):
    out = {}
    for r in table(name):
        out.setdefault(r["book_id"], []).append(r[column])
    return out


BOOK_AUTHORS = mapping("book_metadata_author_mapping", "author_id")
BOOK_CATEGORIES = mapping("book_metadata_category_mapping", "category_id")
BOOK_TAGS = mapping("book_metadata_tag_mapping", "tag_id")
BOOK_MOODS = mapping("book_metadata_mood_mapping", "mood_id")
PROGRESS = {p["book_id"]: p for p in table("user_book_progress") if p["user_id"] == USER}
ALL_PROGRESS = [p for p in table("user_book_progress") if p["user_id"] == USER]
SESSIONS = [s for s in table("reading_sessions") if s["user_id"] == USER]
FILE_PROGRESS = [f for f in table("user_book_file_progress") if f["user_id"] == USER]
IS_ADMIN = bool(DB.execute("SELECT COALESCE(MAX(permission_admin), 0) FROM user_permissions WHERE user_id = ?",
                           (USER,)).fetchone()[0])
LIBRARIES = {r[0] for r in DB.execute("SELECT library_id FROM user_library_mapping WHERE user_id = ?", (USER,))}
RESTRICTIONS = table("user_content_restriction")


def int_param(name):
    if name not in PARAMS:
        return None
    return int(PARAMS[name])


def visible():
    """Books the user may see in the request's scope (library access, restrictions, libraryId)."""
    out = []
    for bid, b in sorted(BOOKS.items()):
        if b["deleted"]:
            continue
        if not IS_ADMIN and b["library_id"] not in LIBRARIES:
            continue
        if "libraryId" in PARAMS and b["library_id"] != int(PARAMS["libraryId"]):
            continue
        hidden = False
        for r in RESTRICTIONS:
            if r["user_id"] != USER or r["mode"] != "EXCLUDE":
                continue
            if r["restriction_type"] == "TAG":
                names = [TAGS[t]["name"].lower() for t in BOOK_TAGS.get(bid, [])]
                hidden |= r["value"].lower() in names
            if r["restriction_type"] == "CONTENT_RATING":
                rating = META[bid]["content_rating"]
                hidden |= rating is not None and rating.lower() == r["value"].lower()
        if not hidden:
            out.append(bid)
    return out


def status(bid):
    p = PROGRESS.get(bid)
    return p["read_status"] if p else None


def rating(bid):
    p = PROGRESS.get(bid)
    return p["personal_rating"] if p else None


def file_pct(bid):
    pdf = epub = cbx = None
    files = {f["id"]: f for f in FILES}
    for fp in FILE_PROGRESS:
        f = files[fp["book_file_id"]]
        if f["book_id"] != bid or fp["progress_percent"] is None:
            continue
        v = fp["progress_percent"]
        if f["book_type"] == "PDF":
            pdf = v if pdf is None else max(pdf, v)
        elif f["book_type"] in ("EPUB", "FB2", "MOBI", "AZW3", "AZW"):
            epub = v if epub is None else max(epub, v)
        elif f["book_type"] == "CBX":
            cbx = v if cbx is None else max(cbx, v)
    return pdf, epub, cbx


def max_progress(bid):
    pdf, epub, cbx = file_pct(bid)
    p = PROGRESS.get(bid) or {}
    return max(epub or 0, pdf or 0, cbx or 0, p.get("koreader_progress_percent") or 0, p.get("kobo_progress_percent") or 0)


def first_nonzero_progress(bid):
    pdf, epub, cbx = file_pct(bid)
    p = PROGRESS.get(bid) or {}
    for v in (pdf, epub, cbx, p.get("koreader_progress_percent"), p.get("kobo_progress_percent")):
        if v:
            return v
    return 0


def pub_year4(bid):
    d = META[bid]["published_date"]
    return sint(d[:4]) if d is not None else None


def julian(text):
    return sql("julianday(?)", text)


# ---- calendar statistics (all of the user's rows) ----

def day_counts(keep):
    counts = {}
    for s in SESSIONS:
        if keep(s):
            d = sql("date(?)", s["start_time"])
            counts[d] = counts.get(d, 0) + 1
    return [{"date": d, "count": n} for d, n in sorted(counts.items())]


def year_of(text):
    return sint(sql("strftime('%Y', ?)", text))


def month_of(text):
    return sint(sql("strftime('%m', ?)", text))


def iso_week(year, week):
    anchor = datetime.date(year, 1, 4) if -262143 <= year <= 262142 else datetime.date(1970, 1, 1)
    start = anchor - datetime.timedelta(days=anchor.weekday()) + datetime.timedelta(days=7 * (week - 1))
    end = start + datetime.timedelta(days=7)
    return start.isoformat() + "T00:00:00", end.isoformat() + "T00:00:00"


def timeline():
    start, end = iso_week(int(PARAMS["year"]), int(PARAMS["week"]))
    groups = {}
    for s in SESSIONS:
        if start <= s["start_time"] < end:
            key = (s["book_id"], s["book_type"])
            g = groups.setdefault(key, {"bookId": s["book_id"], "bookTitle": META[s["book_id"]]["title"],
                                        "bookType": s["book_type"], "startDate": s["start_time"],
                                        "endDate": s["end_time"], "totalSessions": 0, "totalDurationSeconds": 0})
            g["startDate"] = min(g["startDate"], s["start_time"])
            g["endDate"] = max(g["endDate"], s["end_time"])
            g["totalSessions"] += 1
            g["totalDurationSeconds"] += s["duration_seconds"]
    return sorted(groups.values(), key=lambda g: g["startDate"])


def speed():
    year = int(PARAMS["year"])
    days = {}
    for s in SESSIONS:
        if year_of(s["start_time"]) != year:
            continue
        d = days.setdefault(sql("date(?)", s["start_time"]), [[], 0])
        d[1] += 1
        if s["duration_seconds"] > 0 and s["progress_delta"] is not None and s["progress_delta"] > 0:
            d[0].append(s["progress_delta"] / (s["duration_seconds"] / 60.0))
    return [{"date": k, "avgProgressPerMinute": (sum(v[0]) / len(v[0])) if v[0] else None, "totalSessions": v[1]}
            for k, v in sorted(days.items())]


def completion_timeline():
    year = int(PARAMS["year"])
    months = {}
    for p in ALL_PROGRESS:
        if p["read_status"] is None or p["read_status"] == "UNSET":
            continue
        when = p["date_finished"] if p["date_finished"] is not None else p["read_status_modified_time"]
        if when is None or year_of(when) != year:
            continue
        m = months.setdefault(month_of(when), {})
        m[p["read_status"]] = m.get(p["read_status"], 0) + 1
    out = []
    for month, statuses in sorted(months.items()):
        total = sum(statuses.values())
        read = statuses.get("READ", 0)
        out.append({"year": year, "month": month, "totalBooks": total, "statusBreakdown": statuses,
                    "finishedBooks": read, "completionRate": read / total if total >= 1 else 0.0})
    return out


def calendar_groups(part):
    groups = {}
    for s in SESSIONS:
        if "year" in PARAMS and year_of(s["start_time"]) != int(PARAMS["year"]):
            continue
        if "month" in PARAMS and month_of(s["start_time"]) != int(PARAMS["month"]):
            continue
        k = sint(sql(f"strftime('{part}', ?)", s["start_time"]))
        g = groups.setdefault(k, [0, 0])
        g[0] += 1
        g[1] += s["duration_seconds"]
    return sorted(groups.items())


DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"]


def genres():
    groups = {}
    for s in SESSIONS:
        for cid in BOOK_CATEGORIES.get(s["book_id"], []):
            g = groups.setdefault(CATEGORIES[cid]["name"], [set(), 0, 0])
            g[0].add(s["book_id"])
            g[1] += 1
            g[2] += s["duration_seconds"]
    rows = [{"genre": k, "bookCount": len(v[0]), "totalSessions": v[1], "totalDurationSeconds": v[2]}
            for k, v in groups.items()]
    return sorted(rows, key=lambda r: (-r["totalSessions"], r["genre"]))


def completion_heatmap():
    groups = {}
    for p in ALL_PROGRESS:
        if p["read_status"] == "READ" and p["date_finished"] is not None:
            k = (year_of(p["date_finished"]), month_of(p["date_finished"]))
            groups[k] = groups.get(k, 0) + 1
    # A finish date SQLite cannot read (an empty text) has no month to count in.
    return [{"year": y, "month": m, "count": n} for (y, m), n in sorted(kv for kv in groups.items() if kv[0][0] is not None)]


def slope(y):
    k = len(y)
    si = sum(range(k))
    sy = sum(y)
    siy = sum(i * v for i, v in enumerate(y))
    sii = sum(i * i for i in range(k))
    den = k * sii - si * si
    return 0.0 if abs(den) < 2.220446049250313e-16 else (k * siy - si * sy) / den


def page_turner():
    by_book = {}
    for s in sorted(SESSIONS, key=lambda s: (s["book_id"], s["start_time"])):
        if status(s["book_id"]) == "READ":
            by_book.setdefault(s["book_id"], []).append(s)
    out = []
    for bid, ss in by_book.items():
        n = len(ss)
        if n < 3:
            continue
        d = [float(s["duration_seconds"]) for s in ss]
        g = [1.0 if ss[i + 1]["start_time"] > ss[i]["end_time"] else 0.0 for i in range(n - 1)]
        acc, gap = slope(d), slope(g)
        q = max(1, n // 4)
        burst = sum(d[-q:]) / q < 0.9 * (sum(d[:q]) / q)
        part = lambda s: max(0.0, 50 + 50 * max(-1.0, min(1.0, -s)))
        raw = min(0.35 * part(acc), 35.0) + min(0.35 * part(gap), 35.0) + (30 if burst else 0)
        m = META[bid]
        out.append({"bookId": bid, "bookTitle": m["title"], "pageCount": m["page_count"], "personalRating": rating(bid),
                    "gripScore": max(0, min(100, int(raw))), "totalSessions": n,
                    "avgSessionDurationSeconds": sum(d) / n, "sessionAcceleration": acc, "gapReduction": gap,
                    "finishBurst": burst})
    return sorted(out, key=lambda r: -r["gripScore"])


def completion_race():
    year = int(PARAMS["year"])
    rows = []
    for s in sorted(SESSIONS, key=lambda s: (s["book_id"], s["start_time"])):
        p = PROGRESS.get(s["book_id"])
        if p and p["read_status"] == "READ" and p["date_finished"] is not None and year_of(p["date_finished"]) == year:
            rows.append({"bookId": s["book_id"], "bookTitle": META[s["book_id"]]["title"], "sessionDate": s["end_time"],
                         "endProgress": s["end_progress"]})
    return rows[:10000]


def session_scatter():
    year = int(PARAMS["year"])
    ss = sorted((s for s in SESSIONS if year_of(s["start_time"]) == year), key=lambda s: s["start_time"], reverse=True)
    return [{"hourOfDay": sint(s["start_time"][11:13]) + sint(s["start_time"][14:16]) / 60.0,
             "durationMinutes": s["duration_seconds"] / 60.0,
             "dayOfWeek": sint(sql("strftime('%w', ?)", s["start_time"]))} for s in ss[:500]]


# ---- scoped statistics ----

def book_distributions():
    ratings, statuses = {}, {}
    buckets = [["Not Started", 0, 0, 0], ["Just Started", 1, 25, 0], ["Getting Into It", 26, 50, 0],
               ["Halfway Through", 51, 75, 0], ["Almost Done", 76, 99, 0], ["Completed", 100, 100, 0]]
    for p in ALL_PROGRESS:
        if p["personal_rating"] is not None:
            ratings[p["personal_rating"]] = ratings.get(p["personal_rating"], 0) + 1
        if p["read_status"] is not None and p["read_status"] != "UNSET":
            statuses[p["read_status"]] = statuses.get(p["read_status"], 0) + 1
        v = int(min(100.0, max(0.0, max(p["koreader_progress_percent"] or 0.0, p["kobo_progress_percent"] or 0.0))))
        next(b for b in buckets if b[1] <= v <= b[2])[3] += 1
    status_list = [{"status": k, "count": v} for k, v in sorted(statuses.items())]
    if PARAMS.get("includeUnset", "").lower() == "true":
        n = sum(1 for b in visible() if status(b) in (None, "UNSET"))
        status_list.append({"status": "UNSET", "count": n})
    return {"ratingDistribution": [{"rating": k, "count": v} for k, v in sorted(ratings.items())],
            "progressDistribution": [{"range": b[0], "min": b[1], "max": b[2], "count": b[3]} for b in buckets],
            "statusDistribution": status_list}


def list_limit():
    n = int_param("limit")
    return 5000 if n is None else max(1, min(n, 20000))


def external(bid, columns, fallback):
    m = META[bid]
    present = [m[c] for c in columns if (m[c] or 0) > 0]
    if present:
        return sum(present) / len(present)
    return (m[fallback] or 0) if fallback else 0


def rating_taste():
    rows = []
    for b in visible():
        r = rating(b)
        if r is None or r <= 0:
            continue
        e = external(b, ["goodreads_rating", "amazon_rating", "hardcover_rating", "lubimyczytac_rating",
                         "ranobedb_rating"], "rating")
        if e > 0:
            rows.append({"bookId": b, "title": META[b]["title"], "personalRating": r, "externalRating": e})
    return sorted(rows, key=lambda r: (-r["personalRating"], r["bookId"]))[:list_limit()]


def book_length():
    rows = [{"bookId": b, "title": META[b]["title"], "pageCount": META[b]["page_count"], "personalRating": rating(b),
             "readStatus": status(b)} for b in visible()
            if b in PROGRESS and (rating(b) or 0) > 0 and (META[b]["page_count"] or 0) > 0]
    return sorted(rows, key=lambda r: (-r["personalRating"], r["bookId"]))[:list_limit()]


def series_progress():
    groups = {}
    for b in visible():
        name = META[b]["series_name"]
        if name is None or name.strip() == "":
            continue
        groups.setdefault(name, []).append(b)
    out = []
    for name, books in groups.items():
        st = [status(b) for b in books]
        c = lambda *s: sum(1 for x in st if x in s)
        owned, read, reading = len(books), c("READ"), c("READING", "RE_READING")
        partial, paused, abandoned, wont = c("PARTIALLY_READ"), c("PAUSED"), c("ABANDONED"), c("WONT_READ")
        totals = [META[b]["series_total"] for b in books if (META[b]["series_total"] or 0) > 0]
        rated = [rating(b) for b in books if (rating(b) or 0) > 0]
        ext = [external(b, ["goodreads_rating", "amazon_rating", "hardcover_rating"], None) for b in books]
        ext = [e for e in ext if e > 0]
        keys = []
        for b in books:
            if status(b) in ("READ", "READING", "RE_READING", "ABANDONED", "WONT_READ"):
                continue
            num = META[b]["series_number"]
            keys.append(("%014.3f" % (999 if not num else num)) + "|" + META[b]["title"])
        countable = owned - abandoned - wont
        if countable > 0 and read == countable:
            state = "completed"
        elif reading > 0:
            state = "in-progress"
        elif paused > 0 and read > 0:
            state = "paused"
        elif read > 0 or partial > 0:
            state = "in-progress"
        elif abandoned > 0 or wont > 0:
            state = "abandoned"
        else:
            state = "not-started"
        out.append({"name": name, "booksOwned": owned, "booksRead": read, "booksReading": reading,
                    "booksPartiallyRead": partial, "booksPaused": paused, "booksAbandoned": abandoned,
                    "booksWontRead": wont,
                    "booksUnread": owned - read - reading - partial - paused - abandoned - wont,
                    "totalInSeries": max(totals) if totals else None,
                    "completionPercentage": rha(read / countable * 100) if countable > 0 else 0,
                    "avgPersonalRating": sum(rated) / len(rated) if rated else None,
                    "avgExternalRating": sum(ext) / len(ext) if ext else None,
                    "nextUnread": min(keys).split("|", 1)[1] if keys else None, "status": state})
    rank = {"in-progress": 0, "paused": 1, "not-started": 2, "completed": 3}
    out.sort(key=lambda s: (rank.get(s["status"], 4), -s["booksOwned"], s["name"].encode()))
    n = int_param("limit")
    return out if n is None else out[:max(1, n)]


def reading_debt():
    n = int_param("months")
    n = 12 if n is None else max(1, min(n, 120))
    today = datetime.datetime.now(datetime.timezone.utc).date()
    keys, y, m = [], today.year, today.month
    for _ in range(n):
        keys.append("%04d-%02d" % (y, m))
        y, m = (y - 1, 12) if m == 1 else (y, m - 1)
    keys.reverse()
    start = keys[0] + "-01"
    added, finished = {}, {}
    for b in visible():
        a = BOOKS[b]["added_on"]
        if a is not None and a >= start:
            added[a[:7]] = added.get(a[:7], 0) + 1
        p = PROGRESS.get(b)
        if p and p["date_finished"] is not None and p["date_finished"] >= start:
            finished[p["date_finished"][:7]] = finished.get(p["date_finished"][:7], 0) + 1
    return [{"month": k, "added": added.get(k, 0), "finished": finished.get(k, 0)} for k in keys]


def book_flow():
    quarters, ratings = {}, {}
    names = {"READ": "Read", "READING": "Reading", "RE_READING": "Reading", "UNREAD": "Unread", "UNSET": "Unread",
             "PAUSED": "Paused", "ABANDONED": "Abandoned", "WONT_READ": "Abandoned"}
    for b in visible():
        y = sql("strftime('%Y', ?)", BOOKS[b]["added_on"])
        q = "Unknown" if y is None else f"{y} Q{(sint(sql('strftime(?, ?)', '%m', BOOKS[b]['added_on'])) + 2) // 3}"
        s = names.get(status(b), "Other")
        r = rating(b)
        band = "Unrated" if not r or r <= 0 else ("Rated 4-5" if r >= 8 else "Rated 3" if r >= 6 else "Rated 1-2")
        quarters[(q, s)] = quarters.get((q, s), 0) + 1
        ratings[(s, band)] = ratings.get((s, band), 0) + 1
    qs = sorted(quarters.items(), key=lambda kv: (-kv[1], kv[0]))
    rs = sorted(ratings.items(), key=lambda kv: (-kv[1], kv[0]))
    return {"totalBooks": sum(quarters.values()),
            "quarterStatus": [{"quarter": k[0], "status": k[1], "count": v} for k, v in qs],
            "statusRating": [{"status": k[0], "rating": k[1], "count": v} for k, v in rs]}


def reading_survival():
    ps = [first_nonzero_progress(b) for b in visible()]
    ps = [p for p in ps if p > 0]
    thresholds = [0, 10, 25, 50, 75, 90, 100]
    counts = [sum(1 for p in ps if p >= t) for t in thresholds]
    total = counts[0]
    return {"totalStarted": total, "thresholds": thresholds, "survivalCounts": counts,
            "survivalValues": [c / total * 100 if total else 0 for c in counts]}


def publication_era():
    rated = [(pub_year4(b), rating(b)) for b in visible()
             if (rating(b) or 0) > 0 and META[b]["published_date"] not in (None, "")]
    decades = {}
    for y, r in rated:
        if 1900 <= y <= 2030:
            decades.setdefault(y // 10 * 10, []).append(r)
    out, best, best_avg = [], None, 0
    for d, rs in sorted(decades.items()):
        bands = [sum(1 for r in rs if lo <= r <= hi) for lo, hi in ((1, 2), (3, 4), (5, 6), (7, 8), (9, 10 ** 9))]
        avg = sum(rs) / len(rs)
        out.append({"decade": f"{d}s", "counts": bands, "avgRating": avg})
        if best is None or avg > best_avg:
            best, best_avg = f"{d}s", avg
    return {"totalRated": len(rated), "decades": out, "bestDecade": best,
            "bestAvgRating": rha(best_avg * 10) / 10 if best else 0}


KEYWORDS = {
    "intellectual": ["philosophy", "history", "biography", "politics", "psychology", "economics", "mathematics",
                     "engineering", "medicine", "law", "education", "sociology", "nonfiction", "non-fiction", "academic"],
    "emotional": ["romance", "memoir", "poetry", "drama", "self-help", "autobiography", "literary fiction",
                  "coming of age"],
    "mainstream": ["thriller", "mystery", "crime", "suspense", "horror", "fantasy", "science fiction", "adventure",
                   "true crime", "humor", "graphic novel", "manga", "comic"],
    "classic": ["classic", "mythology", "folklore", "fairy tale", "ancient", "medieval", "victorian", "gothic"],
}


def matches(b, kind):
    return any(k in CATEGORIES[c]["name"].lower() for c in BOOK_CATEGORIES.get(b, []) for k in KEYWORDS[kind])


def languages(books):
    return len({META[b]["language"] for b in books if META[b]["language"] not in (None, "")})


def score(x):
    return max(0, min(100, rha(x)))


def reading_dna():
    books = visible()
    cut = time.localtime().tm_year - 30
    pages = lambda b: META[b]["page_count"] or 0
    c = {"totalBooks": len(books),
         "distinctGenres": len({CATEGORIES[g]["name"].lower() for b in books for g in BOOK_CATEGORIES.get(b, [])}),
         "distinctLanguages": languages(books),
         "readBooks": sum(status(b) == "READ" for b in books),
         "ratedBooks": sum((rating(b) or 0) > 0 for b in books),
         "highRatedBooks": sum((rating(b) or 0) >= 4 for b in books),
         "intellectualBooks": sum(matches(b, "intellectual") for b in books),
         "booksOver400Pages": sum(pages(b) > 400 for b in books),
         "emotionalBooks": sum(matches(b, "emotional") for b in books),
         "booksOver500Pages": sum(pages(b) > 500 for b in books),
         "numberedSeriesBooks": sum(META[b]["series_name"] not in (None, "") and bool(META[b]["series_number"])
                                    for b in books),
         "booksPast50Percent": sum(max_progress(b) > 50 for b in books),
         "mainstreamBooks": sum(matches(b, "mainstream") for b in books),
         "popularBooks": sum((META[b]["goodreads_review_count"] or 0) > 10000 or
                             (META[b]["amazon_review_count"] or 0) > 2000 for b in books),
         "oldBooks": sum(0 < (pub_year4(b) or 0) < cut for b in books),
         "classicBooks": sum(matches(b, "classic") for b in books),
         "booksOver600Pages": sum(pages(b) > 600 for b in books),
         "readBooksOver600Pages": sum(pages(b) > 600 and status(b) == "READ" for b in books)}
    t = c["totalBooks"]
    profile = None
    if t:
        profile = {
            "adventurous": score(min(c["distinctGenres"] / max(0.4 * t, 1) * 75, 75) +
                                 min(max(c["distinctLanguages"] - 1, 0) * 12.5, 25)),
            "perfectionist": score(c["readBooks"] / t * 60 + (c["highRatedBooks"] / c["ratedBooks"] * 40
                                                              if c["ratedBooks"] else 0)),
            "intellectual": score(c["intellectualBooks"] / t * 70 + c["booksOver400Pages"] / t * 30),
            "emotional": score(c["ratedBooks"] / t * 30 + c["emotionalBooks"] / t * 70),
            "patient": score(c["booksOver500Pages"] / t * 40 + c["numberedSeriesBooks"] / t * 35 +
                             c["booksPast50Percent"] / t * 25),
            "social": score(c["mainstreamBooks"] / t * 50 + c["popularBooks"] / t * 50),
            "nostalgic": score(c["oldBooks"] / t * 60 + c["classicBooks"] / t * 40),
            "ambitious": score(min(0.4 * t, 40) + c["booksOver600Pages"] / t * 35 +
                               (c["readBooksOver600Pages"] / c["booksOver600Pages"] * 25 if c["booksOver600Pages"] else 0)),
        }
    return {"totalBooks": t, "profile": profile, "counts": c}


def parse_finish(text):
    t = text.strip()
    for fmt in ("%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%d %H:%M:%S%z", "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S",
                "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d"):
        try:
            d = datetime.datetime.strptime(t, fmt)
        except ValueError:
            continue
        if d.tzinfo is None:
            d = d.replace(tzinfo=datetime.timezone.utc)
        return int(d.timestamp())
    return None


def consistency(stamps):
    n = len(stamps)
    if n < 3:
        return min(n * 10, 20)
    gaps = [(b - a) / 86400.0 for a, b in zip(stamps, stamps[1:])]
    m = sum(gaps) / len(gaps)
    if m == 0:
        return 50
    s = math.sqrt(sum((g - m) ** 2 for g in gaps) / len(gaps))
    return min(100, rha(min(n * 1.5, 30) + min(70, max(0, (1 - 0.5 * s / m) * 70))))


def reading_habits():
    books = visible()
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
    y, mo = (now.year, now.month - 6) if now.month > 6 else (now.year - 1, now.month + 6)
    last = [31, 29 if (y % 4 == 0 and y % 100 != 0) or y % 400 == 0 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    cutoff = now.replace(year=y, month=mo, day=min(now.day, last[mo - 1])).strftime("%Y-%m-%dT%H:%M:%S")
    year = lambda b: pub_year4(b) or 0
    st = lambda b: status(b)
    p = max_progress
    in_series = lambda b: META[b]["series_name"] not in (None, "")
    years = [year(b) for b in books if year(b) > 0]

    def recent(b):
        f = PROGRESS.get(b, {}).get("date_finished")
        jf = julian(f) if f is not None else None
        return st(b) == "READ" and jf is not None and jf > julian(cutoff)

    authors, cats = {}, {}
    for b in books:
        for a in BOOK_AUTHORS.get(b, []):
            if AUTHORS[a]["name"] is not None:
                k = AUTHORS[a]["name"].lower()
                authors[k] = authors.get(k, 0) + 1
        for g in BOOK_CATEGORIES.get(b, []):
            k = CATEGORIES[g]["name"].lower()
            cats[k] = cats.get(k, 0) + 1
    series = {}
    for b in books:
        if in_series(b) and META[b]["series_number"]:
            series.setdefault(META[b]["series_name"].lower(), []).append(b)
    multi = ordered = 0
    for name, bs in series.items():
        bs.sort(key=lambda b: (META[b]["series_number"], b))
        if len(bs) < 2:
            continue
        multi += 1
        dates = [PROGRESS.get(b, {}).get("date_finished") for b in bs]
        jd = [julian(d) if d is not None else None for d in dates]
        if not any(a is not None and b is not None and b < a for a, b in zip(jd, jd[1:])):
            ordered += 1
    finish_dates = sorted(PROGRESS[b]["date_finished"] for b in books
                          if st(b) == "READ" and PROGRESS[b]["date_finished"] is not None)
    c = {"totalBooks": len(books),
         "activeBooks": sum(st(b) in ("READING", "RE_READING") for b in books),
         "partialBooks": sum((st(b) or "") not in ("READING", "RE_READING", "READ") and 10 < p(b) < 90 for b in books),
         "startedBooks": sum(st(b) in ("READ", "ABANDONED", "READING", "RE_READING") or p(b) > 0 for b in books),
         "completedBooks": sum(st(b) == "READ" for b in books),
         "abandonedBooks": sum(st(b) == "ABANDONED" for b in books),
         "distinctAuthors": len(authors),
         "booksWithYear": len(years), "minYear": min(years) if years else None, "maxYear": max(years) if years else None,
         "distinctLanguages": languages(books),
         "ratedCompletedBooks": sum(st(b) == "READ" and (rating(b) or 0) > 0 for b in books),
         "statusSetBooks": sum(st(b) not in (None, "UNSET") for b in books),
         "seriesBooks": sum(in_series(b) for b in books),
         "numberedSeriesBooks": sum(in_series(b) and bool(META[b]["series_number"]) for b in books),
         "booksWithPages": sum((META[b]["page_count"] or 0) > 0 for b in books),
         "pagesSum": sum(META[b]["page_count"] for b in books if (META[b]["page_count"] or 0) > 0),
         "deepReadBooks": sum(p(b) > 75 for b in books),
         "recentCompletions": sum(recent(b) for b in books),
         "almostDoneBooks": sum(70 < p(b) < 100 and (st(b) or "") != "READ" for b in books),
         "multiBookSeries": multi, "orderedSeries": ordered,
         "deepDiveAuthors": sum(n >= 3 for n in authors.values()),
         "focusedGenres": sum(n >= 5 for n in cats.values())}
    t = c["totalBooks"]
    profile = None
    if t:
        stamps = sorted(s for s in (parse_finish(d) for d in finish_dates) if s is not None)
        active = c["activeBooks"] * 10 if c["activeBooks"] <= 1 else (c["activeBooks"] - 1) * 20 + 10
        started = c["startedBooks"]
        yrs = min((c["maxYear"] or 0) - (c["minYear"] or 0), 50) * 0.5 if c["booksWithYear"] >= 2 else 0
        langs = min((c["distinctLanguages"] - 1) * 7.5, 15) if c["distinctLanguages"] >= 2 else 0
        profile = {
            "consistency": consistency(stamps),
            "multitasking": score(min(c["partialBooks"] * 5, 25) + min(active, 75)),
            "completionism": 0 if not started else score((1 - c["abandonedBooks"] / started) * 25 +
                                                         c["completedBooks"] / started * 75),
            "exploration": score(min(c["distinctAuthors"] / max(t, 1) * 60, 60) + yrs + langs),
            "organization": score((c["ratedCompletedBooks"] / c["completedBooks"] * 40 if c["completedBooks"] else 0) +
                                  c["statusSetBooks"] / t * 35 +
                                  (c["numberedSeriesBooks"] / c["seriesBooks"] * 25 if c["seriesBooks"] else 25)),
            "intensity": 0 if not c["booksWithPages"] else score(min(c["deepReadBooks"] / t * 40, 40) +
                                                                 min(c["pagesSum"] / c["booksWithPages"] / 10, 60)),
            "methodology": score((c["orderedSeries"] / multi * 50 if multi else 25) +
                                 min(c["deepDiveAuthors"] * 10, 30) + min(c["focusedGenres"] * 5, 20)),
            "momentum": score(min(c["activeBooks"] * 10, 30) + min(c["recentCompletions"] * 7.5, 45) +
                              min(c["almostDoneBooks"] * 8, 25)),
        }
    return {"totalBooks": t, "finishedWithDates": len(finish_dates), "profile": profile, "counts": c}


# ---- library statistics ----

def trimmed(v):
    return v.strip(" ") if v is not None else ""


def summary():
    books = visible()
    size = 0
    for b in books:
        files = sorted((f for f in FILES if f["book_id"] == b and f["is_book"] == 1), key=lambda f: f["id"])
        if files:
            size += files[0]["file_size_kb"] or 0
    authors = {trimmed(AUTHORS[a]["name"]) for b in books for a in BOOK_AUTHORS.get(b, [])} - {""}
    return {"totalBooks": len(books), "totalSizeKb": size, "totalAuthors": len(authors),
            "totalSeries": len({trimmed(META[b]["series_name"]) for b in books} - {""}),
            "totalPublishers": len({trimmed(META[b]["publisher"]) for b in books} - {""})}


def ranges(values, table_):
    return [{"key": k, "min": lo, "max": hi, "count": sum(1 for v in values if v >= lo and (hi is None or v <= hi))}
            for k, lo, hi in table_]


def metadata_score():
    scores = [BOOKS[b]["metadata_match_score"] for b in visible()]
    scores = [s for s in scores if s is not None and s >= 0]
    return {"scored": len(scores), "averageScore": rha(sum(scores) / len(scores)) if scores else 0,
            "ranges": ranges(scores, [("excellent", 90, 100), ("good", 70, 89), ("fair", 50, 69), ("poor", 25, 49),
                                      ("veryPoor", 0, 24)])}


def page_count():
    pages = [META[b]["page_count"] for b in visible() if (META[b]["page_count"] or 0) > 0]
    return {"total": len(pages), "ranges": ranges(pages, [("0-100", 0, 100), ("101-200", 101, 200),
                                                          ("201-300", 201, 300), ("301-500", 301, 500),
                                                          ("501-750", 501, 750), ("751-1000", 751, 1000),
                                                          ("1000+", 1001, None)])}


def parse_year(text, current):
    run = 0
    for i, ch in enumerate(text):
        run = run + 1 if ch in "0123456789" else 0
        if run == 4:
            y = int(text[i - 3:i + 1])
            return y if 1000 <= y <= current + 1 else None
    return None


def publication_years():
    current = datetime.datetime.now(datetime.timezone.utc).year
    years = {}
    for b in visible():
        d = META[b]["published_date"]
        y = parse_year(d, current) if d else None
        if y is not None:
            years.setdefault(y, []).append(b)
    ex = lambda y: {"bookId": min(years[y]), "title": META[min(years[y])]["title"], "year": y}
    return {"totalWithDate": sum(len(v) for v in years.values()),
            "years": [{"year": y, "count": len(v)} for y, v in sorted(years.items())],
            "oldest": ex(min(years)) if years else None, "newest": ex(max(years)) if years else None}


def year_month(t):
    return len(t) == 7 and t[4] == "-" and t[:4].isdigit() and t[5:].isdigit()


def reading_journey():
    added, finished, total_added, total_finished, spans = {}, {}, 0, 0, []
    for b in visible():
        a = BOOKS[b]["added_on"]
        if a:
            total_added += 1
            if year_month(a[:7]):
                added[a[:7]] = added.get(a[:7], 0) + 1
        p = PROGRESS.get(b)
        if p and p["read_status"] == "READ" and p["date_finished"]:
            total_finished += 1
            if year_month(p["date_finished"][:7]):
                finished[p["date_finished"][:7]] = finished.get(p["date_finished"][:7], 0) + 1
            if a is not None:
                ja, jf = julian(a), julian(p["date_finished"])
                if ja is not None and jf is not None and jf - ja >= 0:
                    spans.append(int(jf - ja))
    months = sorted(set(added) | set(finished))
    return {"months": [{"month": m, "added": added.get(m, 0), "finished": finished.get(m, 0)} for m in months],
            "totalAdded": total_added, "totalFinished": total_finished,
            "avgTimeToFinishDays": rha(sum(spans) / len(spans)) if spans else 0}


def top_items():
    kind = PARAMS["type"]
    n = int_param("limit")
    n = 15 if n is None else max(1, min(n, 100))
    books = visible()
    groups = {}
    for b in books:
        if kind in ("tags", "moods", "authors", "categories"):
            ids = {"tags": BOOK_TAGS, "moods": BOOK_MOODS, "authors": BOOK_AUTHORS, "categories": BOOK_CATEGORIES}[kind]
            names = {"tags": TAGS, "moods": MOODS, "authors": AUTHORS, "categories": CATEGORIES}[kind]
            values = [trimmed(names[i]["name"]) for i in ids.get(b, [])]
        else:
            values = [trimmed(META[b]["series_name" if kind == "series" else "publisher"])]
        for v in values:
            if v:
                groups.setdefault(v, []).append(b)
    statuses = ["ABANDONED", "PARTIALLY_READ", "PAUSED", "READ", "READING", "RE_READING", "UNREAD", "UNSET", "WONT_READ"]
    items = []
    for name, bs in groups.items():
        counts = {s: sum(1 for b in bs if status(b) == s) for s in statuses if s != "UNSET"}
        counts["UNSET"] = len(bs) - sum(counts.values())
        items.append({"name": name, "count": len(bs), "statusBreakdown": {s: counts[s] for s in statuses}})
    items.sort(key=lambda i: (-i["count"], i["name"].encode()))
    return {"totalBooks": len(books), "items": items[:n]}


def author_universe():
    n = int_param("limit")
    n = 50 if n is None else max(1, min(n, 200))
    books = visible()
    groups = {}
    for b in books:
        for a in BOOK_AUTHORS.get(b, []):
            name = trimmed(AUTHORS[a]["name"])
            if name:
                groups.setdefault(name, []).append((b, a))
    out = []
    for name, pairs in groups.items():
        if len(pairs) < 2:
            continue
        rs = []
        for b, _ in pairs:
            m = META[b]
            r = next((v for v in (rating(b), m["goodreads_rating"], m["amazon_rating"], m["hardcover_rating"]) if v), 0)
            if r > 0:
                rs.append(r)
        read = sum(1 for b, _ in pairs if status(b) == "READ")
        ids = {a for _, a in pairs}
        cats = sorted({CATEGORIES[g]["name"] for b in books if set(BOOK_AUTHORS.get(b, [])) & ids
                       for g in BOOK_CATEGORIES.get(b, [])}, key=lambda s: s.encode())
        out.append({"name": name, "bookCount": len(pairs),
                    "totalPages": sum(META[b]["page_count"] or 0 for b, _ in pairs),
                    "avgRating": sum(rs) / len(rs) if rs else 0, "readCount": read,
                    "completionRate": read / len(pairs) * 100, "categories": cats[:5]})
    out.sort(key=lambda e: (-e["bookCount"], e["name"].encode()))
    return out[:n]


ROUTES = {
    "/api/v1/user-stats/heatmap": lambda: day_counts(lambda s: year_of(s["start_time"]) == int(PARAMS["year"])),
    "/api/v1/user-stats/heatmap/monthly": lambda: day_counts(
        lambda s: year_of(s["start_time"]) == int(PARAMS["year"]) and month_of(s["start_time"]) == int(PARAMS["month"])),
    "/api/v1/user-stats/timeline": timeline,
    "/api/v1/user-stats/speed": speed,
    "/api/v1/user-stats/completion-timeline": completion_timeline,
    "/api/v1/user-stats/peak-hours": lambda: [{"hourOfDay": k, "sessionCount": v[0], "totalDurationSeconds": v[1]}
                                              for k, v in calendar_groups("%H")],
    "/api/v1/user-stats/favorite-days": lambda: [{"dayOfWeek": k, "dayName": DAYS[k], "sessionCount": v[0],
                                                  "totalDurationSeconds": v[1]} for k, v in calendar_groups("%w")],
    "/api/v1/user-stats/genres": genres,
    "/api/v1/user-stats/book-completion-heatmap": completion_heatmap,
    "/api/v1/user-stats/page-turner-scores": page_turner,
    "/api/v1/user-stats/completion-race": completion_race,
    "/api/v1/user-stats/reading-dates": lambda: day_counts(lambda s: True),
    "/api/v1/user-stats/session-scatter": session_scatter,
    "/api/v1/user-stats/book-distributions": book_distributions,
    "/api/v1/user-stats/book-length": book_length,
    "/api/v1/user-stats/rating-taste": rating_taste,
    "/api/v1/user-stats/series-progress": series_progress,
    "/api/v1/user-stats/reading-debt": reading_debt,
    "/api/v1/user-stats/book-flow": book_flow,
    "/api/v1/user-stats/reading-survival": reading_survival,
    "/api/v1/user-stats/reading-dna": reading_dna,
    "/api/v1/user-stats/reading-habits": reading_habits,
    "/api/v1/user-stats/publication-era": publication_era,
    "/api/v1/library-stats/summary": summary,
    "/api/v1/library-stats/metadata-score": metadata_score,
    "/api/v1/library-stats/page-count": page_count,
    "/api/v1/library-stats/publication-years": publication_years,
    "/api/v1/library-stats/reading-journey": reading_journey,
    "/api/v1/library-stats/top-items": top_items,
    "/api/v1/library-stats/author-universe": author_universe,
}

answers = []
for request in sys.argv[3:]:
    path, _, query = request.partition("?")
    PARAMS = dict(parse_qsl(query, keep_blank_values=True))
    answers.append(ROUTES[path]())
print(json.dumps(answers))
