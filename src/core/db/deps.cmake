# SQLite through SQLiteCpp (Debian's libsqlite3 3.40 with FTS5 built in).
find_package(SQLiteCpp REQUIRED)
target_link_libraries(${FOLIOARK_TARGET} PUBLIC SQLiteCpp)
