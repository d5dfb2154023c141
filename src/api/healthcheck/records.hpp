#pragma once
// The health report and the probes' bodies.

#include "platform/json/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace folioark::api::healthcheck {

struct PoolStats {
    std::uint32_t active = 0;
    std::uint32_t idle = 0;
    std::uint32_t max = 0;

    static constexpr auto json_record() {
        using S = PoolStats;
        return json::record("PoolStats", json::required("active", &S::active), json::required("idle", &S::idle),
                            json::required("max", &S::max));
    }
};

struct DatabaseHealth {
    std::string status;
    PoolStats writer_pool;
    PoolStats reader_pool;
    // "damaged" once the file was found damaged (by the check at start or by a statement since);
    // while the catalogue takes no write: "full" (no space), "read-only" (the file, its directory
    // or its file system refuses writes) or "failing" (the disk answers writes with errors).
    std::optional<std::string> problem;
    // What SQLite (or the disk) said; shown to administrators only, as it names the schema.
    std::optional<std::string> detail;

    static constexpr auto json_record() {
        using S = DatabaseHealth;
        return json::record("DatabaseHealth", json::required("status", &S::status),
                            json::required("writerPool", &S::writer_pool), json::required("readerPool", &S::reader_pool),
                            json::optional("problem", &S::problem).omit_when_empty(),
                            json::optional("detail", &S::detail).omit_when_empty());
    }
};

struct DiskHealth {
    // Shown to administrators only: the path tells an anonymous caller how the host is laid out.
    std::optional<std::string> data_dir;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;

    static constexpr auto json_record() {
        using S = DiskHealth;
        return json::record("DiskHealth", json::optional("dataDir", &S::data_dir).omit_when_empty(),
                            json::required("totalBytes", &S::total_bytes), json::required("freeBytes", &S::free_bytes));
    }
};

struct CacheDirHealth {
    std::string status;
    // Shown to administrators only, as `dataDir` is.
    std::optional<std::string> dir;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    // "full" or "read-only" while it is DOWN.
    std::optional<std::string> problem;

    static constexpr auto json_record() {
        using S = CacheDirHealth;
        return json::record("CacheDirHealth", json::required("status", &S::status),
                            json::optional("dir", &S::dir).omit_when_empty(),
                            json::required("totalBytes", &S::total_bytes), json::required("freeBytes", &S::free_bytes),
                            json::optional("problem", &S::problem).omit_when_empty());
    }
};

struct LibraryHealthEntry {
    bool healthy = false;
    // For an unhealthy library: "full", "refused", "unreachable", "slow" or "failing".
    std::optional<std::string> problem;

    static constexpr auto json_record() {
        return json::record("LibraryHealthEntry", json::required("healthy", &LibraryHealthEntry::healthy),
                            json::optional("problem", &LibraryHealthEntry::problem).omit_when_empty());
    }
};

struct LastScan {
    std::string completed_at;
    std::string result;

    static constexpr auto json_record() {
        using S = LastScan;
        return json::record("LastScan", json::required("completedAt", &S::completed_at),
                            json::required("result", &S::result));
    }
};

struct HealthStatusResponse {
    std::string status;
    std::string version;
    std::string timestamp;
    std::uint64_t uptime_seconds = 0;
    DatabaseHealth database;
    DiskHealth disk;
    CacheDirHealth cache;
    std::map<std::string, LibraryHealthEntry> libraries;
    std::optional<LastScan> last_scan;

    static constexpr auto json_record() {
        using S = HealthStatusResponse;
        return json::record("HealthStatusResponse", json::required("status", &S::status),
                            json::required("version", &S::version), json::required("timestamp", &S::timestamp),
                            json::required("uptimeSeconds", &S::uptime_seconds),
                            json::required("database", &S::database), json::required("disk", &S::disk),
                            json::required("cache", &S::cache),
                            json::required("libraries", &S::libraries), json::optional("lastScan", &S::last_scan));
    }
};

struct ReadinessChecks {
    std::string database;
    // The cache directory: uploads and the readers fail while it takes no write.
    std::string cache;
    static constexpr auto json_record() {
        return json::record("ReadinessChecks", json::required("database", &ReadinessChecks::database),
                            json::required("cache", &ReadinessChecks::cache));
    }
};

struct ReadinessBody {
    ReadinessChecks checks;
    std::string status;
    static constexpr auto json_record() {
        using S = ReadinessBody;
        return json::record("ReadinessBody", json::required("checks", &S::checks), json::required("status", &S::status));
    }
};

struct StatusBody {
    std::string status;
    static constexpr auto json_record() { return json::record("StatusBody", json::required("status", &StatusBody::status)); }
};

}  // namespace folioark::api::healthcheck
