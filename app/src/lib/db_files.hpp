#pragma once
// The file layer our connections to app.db go through: SQLite's own, with one
// rule added (see db_files.cpp).

namespace sealdesk {

// The name of that layer for sqlite3_open_v2; registered on first use.
const char* guarded_files_name();

}  // namespace sealdesk
