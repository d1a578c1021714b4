// Small SQLite helpers of the spool's two files.
#pragma once

#include <sqlite3.h>

// Runs statements without results; true on SQLITE_OK.
inline bool sqliteExec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}
