-- The browsing mix for wrk. mix_bench.py puts the tokens, the OPDS credentials, the book ids
-- each account may see and the page count in front of this text.

local kinds = {
    {"thumbnail", 40}, {"page", 18}, {"details", 18}, {"search", 8}, {"facets", 6}, {"cover", 4}, {"opds", 6},
}
local total = 0
for _, k in ipairs(kinds) do total = total + k[2] end

local sorts = {"", "&sort=title", "&sort=-addedOn", "&sort=author"}
local facet_filters = {"", "", "?facet=language:en", "?facet=genre:Subject%201", "?facet=genre:Subject%207",
                       "?facet=author:Author%2012"}
local words = {"Generated", "Book", "Author", "Author 12", "Book 417", "Subject", "Bench Press", "Generated Book 9"}

local threads = {}
function setup(thread)
    table.insert(threads, thread)
end

counts = {}
function init(args)
    math.randomseed(os.time() + math.floor(os.clock() * 1e6) + #tostring({}))
    for _, k in ipairs(kinds) do counts[k[1]] = 0 end
end

local function pick()
    local r = math.random(total)
    for _, k in ipairs(kinds) do
        r = r - k[2]
        if r <= 0 then return k[1] end
    end
    return kinds[1][1]
end

local function encode(s)
    return (s:gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end

function request()
    local kind = pick()
    counts[kind] = counts[kind] + 1
    -- Three requests in ten come from the restricted reader, the rest from the administrator.
    local reader = math.random(10) <= 3
    local token = reader and READER_TOKEN or ADMIN_TOKEN
    local ids = reader and READER_IDS or ADMIN_IDS
    local headers = {["Authorization"] = "Bearer " .. token}
    local path
    if kind == "thumbnail" then
        path = "/api/v1/media/book/" .. ids[math.random(#ids)] .. "/thumbnail"
    elseif kind == "cover" then
        path = "/api/v1/media/book/" .. ids[math.random(#ids)] .. "/cover"
    elseif kind == "page" then
        path = "/api/v1/books/page?size=50&page=" .. math.random(PAGES) .. sorts[math.random(#sorts)]
    elseif kind == "details" then
        path = "/api/v1/books/" .. ids[math.random(#ids)]
    elseif kind == "search" then
        path = "/api/v1/search?q=" .. encode(words[math.random(#words)])
    elseif kind == "facets" then
        path = "/api/v1/books/facets" .. facet_filters[math.random(#facet_filters)]
    else
        headers = {["Authorization"] = "Basic " .. OPDS_BASIC}
        local feed = math.random(2) == 1 and "recent" or "catalog"
        path = "/api/v1/opds/" .. feed .. "?size=50&page=" .. math.random(math.min(PAGES, 20))
    end
    return wrk.format("GET", path, headers)
end

function done(summary, latency, requests)
    local sums = {}
    for _, t in ipairs(threads) do
        local c = t:get("counts")
        for k, v in pairs(c) do sums[k] = (sums[k] or 0) + v end
    end
    local parts = {}
    for _, k in ipairs(kinds) do table.insert(parts, k[1] .. " " .. (sums[k[1]] or 0)) end
    io.write("kinds: " .. table.concat(parts, ", ") .. "\n")
end
