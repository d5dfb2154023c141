# The hostile table, sourced by journey_e2e.sh half-way through, against the same server and
# catalogue: oversized bodies, wrong content types, malformed JSON, path traversal in the
# parameters that name files, the tokens of a deleted user, and a second user's requests with
# the administrator's ids in every id parameter. Every answer must be a 4xx with a readable
# message, and neither the catalogue nor the store may change.
# Uses the journey's helpers (call, expect, fail, q) and ids (LIB, SHELF, MAGIC, *_ID).

HOSTILE_FAILURES=()
# hostile WANT METHOD PATH TOKEN [BODY] [CONTENT-TYPE]: WANT is a status, 4xx or 2xx.
hostile() {
    local want="$1" method="$2" path="$3" token="$4" url code
    url="$API$path"
    case "$path" in /api*) url="$BASE$path" ;; esac
    local args=(-s --path-as-is -o "$WORK/hostile" -w '%{http_code}' --max-time 20 -X "$method" "$url")
    [ -n "$token" ] && args+=(-H "Authorization: Bearer $token")
    [ $# -ge 5 ] && args+=(-H "Content-Type: ${6:-application/json}" --data-binary "$5")
    code="$(curl "${args[@]}")"
    check_hostile "$want" "$code" "$method $path"
}
# hostile_form WANT PATH TOKEN CURL-FORM-ARGS...: a multipart POST.
hostile_form() {
    local want="$1" path="$2" token="$3" code
    shift 3
    code="$(curl -s -o "$WORK/hostile" -w '%{http_code}' --max-time 60 -H "Authorization: Bearer $token" "$@" "$API$path")"
    check_hostile "$want" "$code" "POST $path (form)"
}
check_hostile() {  # check_hostile WANT GOT WHAT
    local ok=0
    case "$1" in
        4xx) case "$2" in 4??) ok=1 ;; esac ;;
        2xx) case "$2" in 2??) ok=1 ;; esac ;;
        *) [ "$2" = "$1" ] && ok=1 ;;
    esac
    # A refusal says why: a JSON message, or a plain text one (the transport's own refusals).
    if [ "$ok" = 1 ] && [ -s "$WORK/hostile" ] && ! jq -e '.message | strings | length > 0' "$WORK/hostile" >/dev/null 2>&1; then
        grep -qiE '[a-z]{3}' "$WORK/hostile" || ok=0
    fi
    [ "$ok" = 1 ] || HOSTILE_FAILURES+=("$3: answered $2, wanted $1: $(head -c 200 "$WORK/hostile" | tr '\n' ' ')")
}

# What must not change: every catalogue row (logins write only their refresh tokens and the
# audit log records only what succeeded) and every stored object.
snapshot() {  # snapshot NAME
    sqlite3 -cmd ".timeout 5000" "$DB" .dump | grep -vE '^INSERT INTO "?refresh_token"? ' >"$WORK/$1.sql"
    (cd "$STORE" && find . -type f ! -name 'folioark.db*' ! -path './tmp/*' -print0 | sort -z | xargs -0 -r sha256sum) \
        >"$WORK/$1.store"
}

# ---- the second user, and a user who is deleted while his tokens live on ----------------------
expect 204 "register reader" POST /auth/register "$ADMIN" '{"username":"reader","password":"reader-password","name":"Reader",
  "email":"reader@example.org","permissionUpload":true,"permissionDownload":true,"permissionEditMetadata":true,
  "permissionManipulateLibrary":true,"permissionDeleteBook":true,"permissionAccessOpds":true,"permissionEmailBook":true}'
READER="$(login reader reader-password)" || exit 1
expect 200 "reader record" GET /users/me "$READER"
READER_ID="$(jq -r .id "$WORK/answer")"
expect 201 "reader's shelf" POST /shelves "$READER" '{"name":"Mine"}'
READER_SHELF="$(jq -r .id "$WORK/answer")"
expect 201 "reader's magic shelf" POST /api/magic-shelves "$READER" '{"name":"Mine too","filterJson":"{\"rules\":[]}"}'
READER_MAGIC="$(jq -r .id "$WORK/answer")"
expect 204 "register leaver" POST /auth/register "$ADMIN" '{"username":"leaver","password":"leaver-password","name":"L",
  "email":"leaver@example.org","permissionUpload":true,"permissionDownload":true,"selectedLibraries":['"$LIB"']}'
expect 200 "leaver login" POST /auth/login "" '{"username":"leaver","password":"leaver-password"}'
GONE="$(jq -r .accessToken "$WORK/answer")"
GONE_REFRESH="$(jq -r .refreshToken "$WORK/answer")"
GONE_ID="$(q "SELECT id FROM users WHERE username = 'leaver'")"
expect 200 "leaver reads a book before" GET "/books/$EPUB_ID" "$GONE"
code="$(call DELETE "/users/$GONE_ID" "$ADMIN")"
case "$code" in 200 | 204) ;; *) fail "deleting the leaver answered $code: $(answer)" ;; esac
FILE_ID="$(q "SELECT id FROM book_file WHERE book_id = $EPUB_ID LIMIT 1")"
PDF_FILE_ID="$(q "SELECT id FROM book_file WHERE book_id = $PDF_ID LIMIT 1")"
OPDS_ID="$(q "SELECT id FROM opds_user_v2 LIMIT 1" 2>/dev/null || q "SELECT id FROM opds_user LIMIT 1")"
TASK_ID="$(q "SELECT id FROM tasks LIMIT 1")"

# The books `folioark import` brought in get their WebP companions from the server's own watch,
# within two of its 10-second looks: the comparison below must not race that work.
for _ in $(seq 1 300); do
    [ "$(q "SELECT COUNT(*) FROM book_artifact_pending")" = 0 ] && break
    sleep 0.1
done
snapshot before
# The comparison means something only if it sees the books: seven payloads at least.
[ "$(wc -l <"$WORK/before.store")" -ge 7 ] || fail "the store snapshot sees no books: $(cat "$WORK/before.store")"
[ "$(grep -c '^INSERT INTO "\?book"\? ' "$WORK/before.sql")" -ge 7 ] || fail "the catalogue snapshot sees no books"

# ---- oversized bodies -----------------------------------------------------------------------
head -c $((17 * 1024 * 1024)) /dev/zero | tr '\0' ' ' >"$WORK/huge.json"
sed -i '1s/^/{"name":"/' "$WORK/huge.json" && echo '"}' >>"$WORK/huge.json"
for path in /libraries /shelves /auth/login /api/magic-shelves; do
    code="$(curl -s -o "$WORK/hostile" -w '%{http_code}' --max-time 60 -X POST -H "Authorization: Bearer $ADMIN" \
        -H 'Content-Type: application/json' --data-binary @"$WORK/huge.json" "$(case $path in /api*) echo "$BASE$path" ;; *) echo "$API$path" ;; esac)")"
    check_hostile 413 "$code" "POST $path with a 17 MiB body"
done
# A book file past the upload limit (100 MB by default): a sparse file, sent whole.
truncate -s 101M "$WORK/Enormous.epub"
hostile_form 413 /files/upload "$ADMIN" -F "libraryId=$LIB" -F "pathId=$PATH_ID" -F "file=@$WORK/Enormous.epub"
hostile_form 413 "/books/$EPUB_ID/files" "$ADMIN" -F "file=@$WORK/Enormous.epub"
hostile_form 413 /files/upload/bookdrop "$ADMIN" -F "file=@$WORK/Enormous.epub"
# Its declared length already says so: the client is refused before it is asked for the body.
curl -sv -o /dev/null --max-time 60 -H "Authorization: Bearer $ADMIN" -F "file=@$WORK/Enormous.epub" \
    "$API/files/upload/bookdrop" 2>"$WORK/continue.log" || true
grep -q '^< HTTP/1.1 100' "$WORK/continue.log" && HOSTILE_FAILURES+=("an oversized upload was told to continue")
grep -q '^< HTTP/1.1 413' "$WORK/continue.log" || HOSTILE_FAILURES+=("an oversized upload heard no 413")
rm -f "$WORK/Enormous.epub" "$WORK/huge.json"

# ---- wrong content types ---------------------------------------------------------------------
hostile 4xx POST /libraries "$ADMIN" '{"name":"Typed"}' text/plain
hostile 4xx POST /shelves "$ADMIN" 'name=Typed' application/x-www-form-urlencoded
hostile 4xx POST /api/magic-shelves "$ADMIN" '<shelf name="x"/>' application/xml
hostile 4xx POST /files/upload "$ADMIN" "{\"libraryId\":$LIB,\"pathId\":$PATH_ID}"
hostile 4xx POST /files/upload "$ADMIN" "--x--" "multipart/form-data"
hostile 4xx POST "/books/$EPUB_ID/metadata/cover/upload" "$ADMIN" '{"file":"cover.jpg"}'
# A cover that is no image, and a picture sent as a book. (A damaged book file is taken in,
# named after its file, as the import takes it in.)
echo "not a picture" >"$WORK/cover.jpg"
hostile_form 4xx "/books/$EPUB_ID/metadata/cover/upload" "$ADMIN" -F "file=@$WORK/cover.jpg;type=image/jpeg"
hostile_form 4xx /files/upload "$ADMIN" -F "libraryId=$LIB" -F "pathId=$PATH_ID" -F "file=@$WORK/cover.jpg"

# ---- malformed JSON --------------------------------------------------------------------------
for row in "POST|/libraries|{\"name\":" "POST|/libraries|{\"name\":42}" "POST|/libraries|[]" \
    "PUT|/libraries/$LIB|{\"name\":null}" "POST|/shelves|[1,2" "POST|/shelves|{\"name\":\"\\ud800\"" \
    "POST|/shelves/$SHELF/books/bulk|{\"add\":[\"one\"]}" "POST|/shelves/$SHELF/books/bulk|{\"add\":[1e400]}" \
    "POST|/api/magic-shelves|{\"name\":\"x\",\"filterJson\":" "POST|/api/magic-shelves/preview|{\"filterJson\":\"{\\\"rules\\\":\"}" \
    "PUT|/users/$ADMIN_ID|nul" "PUT|/users/$ADMIN_ID/settings|{\"key\":" "POST|/tasks/start|{" \
    "POST|/tasks/start|{\"taskType\":\"NO_SUCH_TASK\"}" "PATCH|/tasks/SYNC_LIBRARY_FILES/cron|{\"cronExpression\":\"every day\"}" \
    "POST|/api/v2/opds-users|{\"username\":1,\"password\":2}" "POST|/auth/login|{}" "POST|/auth/refresh|{\"refreshToken\":" \
    "PUT|/settings|{" "PUT|/users/change-password|{\"currentPassword\":true}" "POST|/setup|{\"username\":" \
    "PUT|/books/$EPUB_ID/viewer-setting|{\"epubSettings\":7" "PATCH|/libraries/$LIB/file-naming-pattern|{\"fileNamingPattern\":}" \
    "POST|/books/$EPUB_ID/attach-file|{\"sourceBookIds\":\"all\"}" "POST|/files/move|{\"bookIds\":" \
    "POST|/bookdrop/imports/finalize|{\"files\":7}"; do
    IFS='|' read -r method path body <<<"$row"
    hostile 4xx "$method" "$path" "$ADMIN" "$body"
done

# ---- path traversal where a parameter names a file ------------------------------------------
for path in "/docs/../../../../etc/passwd" "/docs/%2e%2e/%2e%2e/%2e%2e/etc/passwd" "/docs/..%2f..%2f..%2fetc%2fpasswd" \
    "/books/$EPUB_ID/files/..%2f$FILE_ID/download" "/books/$EPUB_ID/files/$FILE_ID%2f..%2f..%2fpasswd/download" \
    "/media/book/$EPUB_ID/cover/..%2f..%2f..%2fetc%2fpasswd" "/books/..%2f$EPUB_ID/content"; do
    hostile 4xx GET "$path" "$ADMIN"
done
grep -q "root:" "$WORK/hostile" && HOSTILE_FAILURES+=("a traversal served /etc/passwd")
# The web client's files: a path stepping out of the embedded directory answers no host file.
for path in "/../../../../etc/passwd" "/%2e%2e/%2e%2e/%2e%2e/etc/passwd" "/assets/..%2f..%2f..%2fetc%2fpasswd"; do
    curl -s --path-as-is -o "$WORK/hostile" --max-time 10 "$BASE$path"
    grep -q "root:" "$WORK/hostile" && HOSTILE_FAILURES+=("GET $path served /etc/passwd")
done
# File names of uploads: a name with a path in it is refused, never followed.
cp "$BOOKS/Harbour Lights.epub" "$WORK/Escape.epub"
for name in "../../../Escape.epub" "..\\\\..\\\\Escape.epub" "sub/../../Escape.epub" ".." "/tmp/Escape.epub"; do
    hostile_form 4xx /files/upload "$ADMIN" -F "libraryId=$LIB" -F "pathId=$PATH_ID" \
        -F "file=@$WORK/Escape.epub;filename=$name"
    hostile_form 4xx "/books/$EPUB_ID/files" "$ADMIN" -F "file=@$WORK/Escape.epub;filename=$name"
done
# The directory listing names library paths only: a path below the root lists nothing.
expect 200 "directory listing" GET "/path?path=../../../etc" "$READER"
[ "$(answer)" = "[]" ] || HOSTILE_FAILURES+=("GET /path?path=../../../etc listed $(answer)")

# ---- a deleted user's tokens ----------------------------------------------------------------
for row in "GET|/users/me" "GET|/books" "GET|/books/$EPUB_ID" "GET|/books/$EPUB_ID/content" "GET|/libraries" \
    "POST|/shelves|{\"name\":\"ghost\"}" "POST|/api/magic-shelves|{\"name\":\"ghost\",\"filterJson\":\"{}\"}" \
    "PUT|/users/$GONE_ID/settings|{\"key\":\"k\",\"value\":\"v\"}" "PUT|/books/$EPUB_ID/viewer-setting|{}"; do
    IFS='|' read -r method path body <<<"$row"
    if [ -n "$body" ]; then hostile 401 "$method" "$path" "$GONE" "$body"; else hostile 401 "$method" "$path" "$GONE"; fi
done
hostile_form 401 /files/upload "$GONE" -F "libraryId=$LIB" -F "pathId=$PATH_ID" -F "file=@$WORK/Escape.epub"
hostile 401 GET "/books/$EPUB_ID/content?token=$GONE" ""
hostile 4xx POST /auth/refresh "" "{\"refreshToken\":\"$GONE_REFRESH\"}"
# The event socket checks the account too: a CONNECT with the token is refused.
node "$E2E/stomp/stomp_peer.mjs" receive "ws://127.0.0.1:$PORT/ws" \
    "{\"token\":\"$GONE\",\"destinations\":[\"/user/queue/book-add\"],\"waitMs\":3000,\"limitMs\":10000}" \
    >"$WORK/gone-ws.json" 2>/dev/null
jq -e '.error == "User account no longer exists"' "$WORK/gone-ws.json" >/dev/null ||
    HOSTILE_FAILURES+=("STOMP CONNECT with a deleted user's token: $(cat "$WORK/gone-ws.json")")

# ---- the administrator's ids in every id parameter, asked by the reader ----------------------
# The reader holds every right a library member may hold, but not the administrator's library.
R="$READER"
for row in \
    "GET|/libraries/$LIB" "PUT|/libraries/$LIB|{\"name\":\"Taken\",\"icon\":\"book\"}" "DELETE|/libraries/$LIB" \
    "GET|/libraries/$LIB/format-counts" "GET|/libraries/$LIB/book" "GET|/libraries/$LIB/book/$EPUB_ID" \
    "PUT|/libraries/$LIB/refresh" "PATCH|/libraries/$LIB/file-naming-pattern|{\"fileNamingPattern\":\"{title}\"}" \
    "POST|/libraries/$LIB/sidecar/export-all" "POST|/libraries/$LIB/sidecar/import-all" \
    "GET|/books/$EPUB_ID" "GET|/books/$EPUB_ID/recommendations" "GET|/books/$EPUB_ID/viewer-setting" \
    "PUT|/books/$EPUB_ID/viewer-setting|{\"epubSettings\":{\"fontSize\":12}}" \
    "GET|/books/$EPUB_ID/content" "GET|/books/$EPUB_ID/download" "GET|/books/$EPUB_ID/download-all" \
    "GET|/books/$EPUB_ID/files" "GET|/books/$EPUB_ID/files/$FILE_ID/download" "DELETE|/books/$EPUB_ID/files/$FILE_ID" \
    "POST|/books/$EPUB_ID/files/$FILE_ID/detach|{}" "POST|/books/$EPUB_ID/attach-file|{\"sourceBookIds\":[$PDF_ID]}" \
    "GET|/books/$EPUB_ID/file-metadata" "GET|/books/$EPUB_ID/sidecar" "GET|/books/$EPUB_ID/sidecar/status" \
    "POST|/books/$EPUB_ID/sidecar/export" "POST|/books/$EPUB_ID/sidecar/import" \
    "POST|/books/$EPUB_ID/regenerate-cover" "POST|/books/$AUDIO_ID/regenerate-audiobook-cover" \
    "POST|/books/$EPUB_ID/generate-custom-cover" "POST|/books/$AUDIO_ID/generate-custom-audiobook-cover" \
    "POST|/books/$EPUB_ID/metadata/cover/from-url|{\"url\":\"http://127.0.0.1:1/x.jpg\"}" \
    "GET|/media/book/$EPUB_ID/cover" "GET|/media/book/$EPUB_ID/thumbnail" \
    "GET|/media/book/$AUDIO_ID/audiobook-cover" "GET|/media/book/$AUDIO_ID/audiobook-thumbnail" \
    "GET|/libraries/$LIB/scan/stream" "GET|/bookdrop/files" "POST|/bookdrop/files/discard|{\"selectAll\":true}" \
    "POST|/files/move|{\"bookIds\":[$EPUB_ID],\"moves\":[{\"bookId\":$EPUB_ID,\"targetLibraryId\":$LIB,\"targetLibraryPathId\":$PATH_ID}]}" \
    "GET|/shelves/$SHELF" "PUT|/shelves/$SHELF|{\"name\":\"Taken\"}" "DELETE|/shelves/$SHELF" "GET|/shelves/$SHELF/books" \
    "POST|/shelves/$SHELF/books/bulk|{\"remove\":[$EPUB_ID]}" \
    "POST|/shelves/$READER_SHELF/books/bulk|{\"add\":[$EPUB_ID,$PDF_ID]}" \
    "GET|/api/magic-shelves/$MAGIC" "DELETE|/api/magic-shelves/$MAGIC" \
    "POST|/api/magic-shelves|{\"id\":$MAGIC,\"name\":\"Taken\",\"filterJson\":\"{}\"}" \
    "GET|/users/$ADMIN_ID" "PUT|/users/$ADMIN_ID|{\"name\":\"Taken\"}" "DELETE|/users/$ADMIN_ID" \
    "PUT|/users/$ADMIN_ID/settings|{\"key\":\"k\",\"value\":\"v\"}" "PUT|/users/$ADMIN_ID/prefs|{\"locale\":\"fr\"}" \
    "PUT|/users/change-user-password|{\"userId\":$ADMIN_ID,\"newPassword\":\"taken-password\"}" \
    "GET|/users/$ADMIN_ID/content-restrictions" \
    "POST|/users/$ADMIN_ID/content-restrictions|{\"restrictionType\":\"TAG\",\"mode\":\"EXCLUDE\",\"value\":\"x\"}" \
    "PUT|/users/$ADMIN_ID/content-restrictions|[]" "DELETE|/users/$ADMIN_ID/content-restrictions" \
    "DELETE|/users/$ADMIN_ID/content-restrictions/1" \
    "DELETE|/api/v2/opds-users/$OPDS_ID" "PATCH|/api/v2/opds-users/$OPDS_ID|{\"sortOrder\":\"TITLE_ASC\"}" \
    "DELETE|/tasks/$TASK_ID/cancel" "PATCH|/tasks/SYNC_LIBRARY_FILES/cron|{\"cronExpression\":\"0 0 1 * * *\"}"; do
    IFS='|' read -r method path body <<<"$row"
    if [ -n "$body" ]; then hostile 4xx "$method" "$path" "$R" "$body"; else hostile 4xx "$method" "$path" "$R"; fi
done
hostile_form 4xx /files/upload "$R" -F "libraryId=$LIB" -F "pathId=$PATH_ID" -F "file=@$WORK/Escape.epub"
hostile_form 4xx "/books/$EPUB_ID/files" "$R" -F "file=@$WORK/Escape.epub"
hostile_form 4xx "/books/$EPUB_ID/metadata/cover/upload" "$R" -F "file=@$WORK/make/cover.jpg"
hostile_form 4xx "/books/$AUDIO_ID/metadata/audiobook-cover/upload" "$R" -F "file=@$WORK/make/cover.jpg"
# The bulk cover routes pass over the books the caller cannot reach and answer their summary;
# the comparison of the catalogue and the store below shows they touched nothing.
hostile 2xx POST /books/bulk-regenerate-covers "$R" "{\"bookIds\":[$EPUB_ID,$PDF_ID]}"
hostile 2xx POST /books/bulk-generate-custom-covers "$R" "{\"bookIds\":[$EPUB_ID]}"
hostile_form 2xx /books/bulk-upload-cover "$R" -F "bookIds=$EPUB_ID" -F "file=@$WORK/make/cover.jpg"
hostile 4xx GET "/books/$EPUB_ID/content?token=$R" ""
# Lists answer the reader's own things only.
expect 200 "reader's book list" GET /books "$R"
[ "$(jq length "$WORK/answer")" = 0 ] || HOSTILE_FAILURES+=("the reader sees books of a library not his: $(answer)")
expect 200 "reader's batch" GET "/books/batch?ids=$EPUB_ID,$PDF_ID" "$R"
grep -q "Harbour" "$WORK/answer" && HOSTILE_FAILURES+=("the batch route shows the reader another library's book")
expect 200 "reader's libraries" GET /libraries "$R"
[ "$(jq length "$WORK/answer")" = 0 ] || HOSTILE_FAILURES+=("the reader lists a library not his: $(answer)")
# And the administrator may not reach into the reader's private shelves either.
hostile 4xx GET "/api/magic-shelves/$READER_MAGIC" "$ADMIN"
hostile 4xx POST "/api/magic-shelves" "$ADMIN" "{\"id\":$READER_MAGIC,\"name\":\"Taken\",\"filterJson\":\"{}\"}"
hostile 4xx PUT "/shelves/$READER_SHELF" "$ADMIN" '{"name":"Taken"}'

# ---- nothing changed ---------------------------------------------------------------------------
snapshot after
if ! diff "$WORK/before.sql" "$WORK/after.sql" >"$WORK/catalogue.diff"; then
    HOSTILE_FAILURES+=("the catalogue changed: $(head -c 1500 "$WORK/catalogue.diff")")
fi
if ! diff "$WORK/before.store" "$WORK/after.store" >"$WORK/store.diff"; then
    HOSTILE_FAILURES+=("the store changed: $(head -c 1500 "$WORK/store.diff")")
fi
# Refused uploads leave no spool file behind.
if [ -d "$TMPDIR/folioark-cache/uploads" ] && [ -n "$(ls -A "$TMPDIR/folioark-cache/uploads")" ]; then
    HOSTILE_FAILURES+=("refused uploads left spool files: $(ls -A "$TMPDIR/folioark-cache/uploads" | head -5 | tr '\n' ' ')")
fi
find "$WORK" -name 'Escape*' ! -path "$WORK/Escape.epub" | grep -q . \
    && HOSTILE_FAILURES+=("an upload's name stepped out of the store: $(find "$WORK" -name 'Escape*')")
if [ ${#HOSTILE_FAILURES[@]} -gt 0 ]; then
    printf '  %s\n' "${HOSTILE_FAILURES[@]}" >&2
    fail "${#HOSTILE_FAILURES[@]} hostile requests were not refused cleanly"
fi
echo "hostile table: every request refused, catalogue and store unchanged"
