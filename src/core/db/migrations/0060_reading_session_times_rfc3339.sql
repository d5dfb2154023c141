-- Session times were stored as each client sent them: "2024-03-04 08:00:00", "...T08:00:00+02:00",
-- "...T08:00:00.000Z". Text comparisons (the timeline's week bounds, the start order) and the
-- calendar functions then disagree about the same instant. Every time the calendar functions
-- can read becomes RFC 3339 UTC with milliseconds, the form the server now stores; a text they
-- cannot read is kept as it is and left out of the statistics.
UPDATE reading_sessions SET start_time = strftime('%Y-%m-%dT%H:%M:%fZ', start_time)
WHERE start_time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'
  AND strftime('%Y-%m-%dT%H:%M:%fZ', start_time) IS NOT NULL
  AND start_time != strftime('%Y-%m-%dT%H:%M:%fZ', start_time);
UPDATE reading_sessions SET end_time = strftime('%Y-%m-%dT%H:%M:%fZ', end_time)
WHERE end_time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'
  AND strftime('%Y-%m-%dT%H:%M:%fZ', end_time) IS NOT NULL
  AND end_time != strftime('%Y-%m-%dT%H:%M:%fZ', end_time);
