// The catalogue a test copies from the template is the one the migrations make on an empty
// file: the same schema, settings, rows and record of migrations, and a name and times of its
// own. Opened and migrated, it is found complete.

#include "core/db/database.hpp"
#include "db_test_support.hpp"
#include "platform/log/log.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace folioark::core::db {
namespace {

using testing::run;
using testing::TempDir;

// Everything a catalogue holds but its name and the times it was made and migrated.
std::string describe_catalogue(Connection& c) {
    std::ostringstream out;
    for (const char* pragma : {"page_size", "auto_vacuum", "user_version", "application_id", "encoding", "journal_mode",
                               "freelist_count", "page_count"}) {
        out << pragma << " " << c.fetch_one<std::string>(std::string("SELECT CAST(") + pragma + " AS TEXT) FROM pragma_" + pragma) << "\n";
    }
    using Entry = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
    // ORDER BY type, name makes the text independent of creation order, so two catalogues can be
    // compared as strings. Indexes SQLite makes for itself have a NULL sql and are written with an
    // empty definition.
    for (const auto& [type, name, table, sql] :
         c.fetch_all<Entry>("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
        out << type << " " << name << " on " << table << ": " << sql.value_or("") << "\n";
        // Rows are counted for ordinary tables; a virtual table contributes its definition alone.
        if (type == "table" && (!sql || sql->rfind("CREATE VIRTUAL", 0) != 0)) {
            out << "  rows " << c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM \"" + name + "\"") << "\n";
        }
    }
    using Migration = std::tuple<std::int64_t, std::string, std::int64_t, std::string>;
    // The checksum is a blob, so hex() makes it printable. The time a migration was installed is
    // left out, because it differs between two catalogues that are otherwise equal.
    for (const auto& [version, description, success, checksum] : c.fetch_all<Migration>(
             "SELECT version, description, success, hex(checksum) FROM schema_migrations ORDER BY version")) {
        out << "migration " << version << " " << description << " " << success << " " << checksum << "\n";
    }
    using Sequence = std::tuple<std::string, std::int64_t>;
    for (const auto& [name, seq] : c.fetch_all<Sequence>("SELECT name, seq FROM sqlite_sequence ORDER BY name")) {
        out << "sequence " << name << " " << seq << "\n";
    }
    return out.str();
}

// The description must match between catalogues. The other three fields are what a copy needs
// afresh, so they are kept apart and checked one by one.
struct Made {
    std::string description;
    std::string name;
    std::string created_at;
    std::string first_installed;
};

// All four values are taken in one read call. MIN(installed_on) is the earliest migration time, so
// a bound that holds for it holds for the later ones too.
Made made_catalogue(Database& db) {
    return run(db.read([](Connection& c) {
        return Made{describe_catalogue(c), c.fetch_one<std::string>("SELECT catalogue_id FROM catalogue_identity"),
                    c.fetch_one<std::string>("SELECT created_at FROM catalogue_identity"),
                    c.fetch_one<std::string>("SELECT MIN(CAST(installed_on AS TEXT)) FROM schema_migrations")};
    }));
}

// Collects log messages while the copies are opened. The mutex covers the vector because messages
// may arrive from the runtime's threads.
struct SchemaLines {
    std::mutex mutex;
    std::vector<std::string> messages;
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // self.
    static void sink(const log::Event& e, void* self) {
        auto* lines = static_cast<SchemaLines*>(self);
        std::lock_guard lock(lines->mutex);
        lines->messages.emplace_back(e.message);
    }
};

TEST(FreshCatalogue, IsTheCatalogueTheMigrationsMakeWithANameOfItsOwn) {
    TempDir dir;
    auto migrated = run(Database::connect(dir.file("migrated.db")));
    run(migrated.run_migrations());
    const Made reference = made_catalogue(migrated);

    // Taken after the reference is made and before the first copy. The times are compared as text
    // with >=, since datetime('now') has whole seconds and a copy may be made within the same one.
    const std::string before = run(migrated.read([](Connection& c) { return c.fetch_one<std::string>("SELECT datetime('now')"); }));
    SchemaLines lines;
    // Registered after the reference was migrated, so the messages of that run, which did build
    // the schema, are not collected.
    const int sink = log::add_sink(&SchemaLines::sink, &lines);
    std::vector<Made> copies;
    for (const char* file : {"one.db", "two.db"}) {
        auto copy = run(Database::connect(::folioark::testing::fresh_catalogue(dir.file(file))));
        run(copy.run_migrations());
        copies.push_back(made_catalogue(copy));
    }
    // The sink holds a pointer to lines, so it is removed before lines goes out of scope.
    log::remove_sink(sink);

    auto template_db = run(Database::connect(::folioark::testing::catalogue_template().string(), false));
    const std::string template_name =
        run(template_db.read([](Connection& c) { return c.fetch_one<std::string>("SELECT catalogue_id FROM catalogue_identity"); }));
    for (const auto& copy : copies) {
        EXPECT_EQ(copy.description, reference.description);
        EXPECT_EQ(copy.name.size(), 32u);
        EXPECT_EQ(copy.name.find_first_not_of("0123456789abcdef"), std::string::npos) << copy.name;
        EXPECT_NE(copy.name, reference.name);
        EXPECT_NE(copy.name, template_name);
        EXPECT_GE(copy.created_at, before);
        EXPECT_GE(copy.first_installed, before);
    }
    // Both copies come from one template, so equal names here would mean the name was copied
    // instead of made anew.
    EXPECT_NE(copies[0].name, copies[1].name);
    // The migrations found every one applied: they made and upgraded nothing.
    std::lock_guard lock(lines.mutex);
    // One message for each of the two copies. It also shows that the sink was receiving messages,
    // without which the checks below would pass on an empty list.
    EXPECT_EQ(std::count(lines.messages.begin(), lines.messages.end(), "Migrations complete"), 2);
    for (const auto& m : lines.messages) {
        EXPECT_NE(m, "Creating the catalogue schema");
        EXPECT_NE(m, "Upgrading the catalogue schema");
    }
}

TEST(FreshCatalogue, RefusesAPathThatIsTaken) {
    TempDir dir;
    const auto path = ::folioark::testing::fresh_catalogue(dir.file("folioark.db"));
    // The first call created the file, so asking for the same path again must throw instead of
    // overwriting it.
    EXPECT_THROW(::folioark::testing::fresh_catalogue(path), std::runtime_error);
}

}  // namespace
}  // namespace folioark::core::db
