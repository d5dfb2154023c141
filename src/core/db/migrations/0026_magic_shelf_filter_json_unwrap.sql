-- Rule groups once stored as a JSON string holding the group's JSON get one level unwrapped.
UPDATE magic_shelf
SET filter_json = json_extract(filter_json, '$')
WHERE json_valid(filter_json) AND json_type(filter_json) = 'text';
