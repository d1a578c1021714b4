// Opening a spool: its file and folder, the checks of what is in it, its
// statements and totals. The store operations are in OfflineSpool.cpp.
#include "OfflineSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "OfflineSqlite.h"

namespace
{

// The multiplication is meant to wrap at 32 bits, which unsigned arithmetic guarantees.
uint32_t fnv1a(const std::string& s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

// Kept in the file's user_version; open() does not accept a marked file that carries another
// number.
constexpr int kFormatVersion = 1;

constexpr int kApplicationId = 0x4D514F42; // marks the file as this driver's spool

// The first column of the first row of `sql` as text ("" when none).
bool queryText(sqlite3* db, const char* sql, std::string& out)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return false;
    const int rc = sqlite3_step(st);
    // The text belongs to the statement and is gone after finalize, so it is copied before. True
    // with an empty `out` means the query ran but gave no row or a NULL; false means it could not
    // run.
    out.clear();
    if (rc == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool isDamage(int rc)
{
    // Extended codes carry the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267
    // & 0xFF is 11, SQLITE_CORRUPT.
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

// Renames a damaged file (and its log) aside; the name it got, or "".
std::string setAside(const std::string& path)
{
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".damaged-%lld",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()));
    const std::string aside = path + suffix;
    // The database goes first, and if it cannot be renamed its log stays beside it. The log takes
    // the matching name so that SQLite still finds it with the renamed file; the -shm file is only
    // an index of the log and can be rebuilt.
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return std::string();
    ::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    return aside;
}

// Creates the folder (one level) and the file with mode 0600. False with
// `problem` set when the file cannot be made or is not a regular file.
bool prepareFile(const std::string& folder, const std::string& path, bool& wasEmpty, std::string& problem)
{
    struct stat st {
    };
    // EEXIST is accepted because another process may create the folder between the stat and the
    // mkdir.
    if (::stat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "cannot create folder '" + folder + "': " + std::strerror(errno);
        return false;
    }
    // lstat does not follow a symbolic link, so a link is refused as not a regular file;
    // O_NOFOLLOW below refuses one that appears after this check.
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) {
        problem = "'" + path + "' is not a regular file";
        return false;
    }
    // True only for a file that was already there with no bytes; one created below is not reported
    // as a finding.
    wasEmpty = existed && st.st_size == 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        problem = "cannot open '" + path + "' for writing: " + std::strerror(errno);
        return false;
    }
    // The mode given to open() applies only to a new file and is reduced by the umask, so it is
    // set again for a file that already existed.
    const bool modeSet = ::fchmod(fd, 0600) == 0;
    // close() may change errno before the message is built.
    const int savedErrno = errno;
    ::close(fd);
    if (!modeSet) {
        problem = "cannot set mode 0600 on '" + path + "': " + std::strerror(savedErrno);
        return false;
    }
    return true;
}

} // namespace

std::string OfflineSpool::fileFor(const std::string& folder, const std::string& clientId)
{
    std::string name;
    // An empty id or a leading dot also counts as changed, so these names get the hash too.
    bool changed = clientId.empty() || clientId[0] == '.';
    for (char c : clientId) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
        name += ok ? c : '_';
        changed = changed || !ok;
    }
    // The cut keeps the whole file name to at most 116 characters: 100, a possible leading '_', 9
    // for the hash with its dash and 6 for '.spool'.
    if (name.size() > 100) {
        name.resize(100);
        changed = true;
    }
    if (changed) {
        char hash[16];
        // The hash is taken from the id as given, not from the reduced name: 'a/b' and 'a:b' both
        // reduce to 'a_b' and differ only here, while the id 'a_b' itself stays without a hash.
        std::snprintf(hash, sizeof hash, "-%08x", fnv1a(clientId));
        name = (name.empty() || name[0] == '.' ? "_" + name : name) + hash;
    }
    std::string dir = folder.empty() ? std::string(".") : folder;
    if (dir.back() != '/')
        dir += '/';
    return dir + name + ".spool";
}

// Works from the file inwards: file and mode, connection, lock and journal, integrity, identity,
// then table, statements and totals. Once `spool` exists it owns the connection, so each later
// return of null also closes it. The limits are not applied to rows already in the file; the next
// append() drops what is too much.
std::unique_ptr<OfflineSpool> OfflineSpool::open(
    const std::string& folder, const std::string& clientId, size_t maxCount, size_t maxBytes, std::string& problem)
{
    problem.clear();
    const std::string path = fileFor(folder, clientId);
    bool wasEmpty = false;
    if (!prepareFile(folder.empty() ? std::string(".") : folder, path, wasEmpty, problem))
        return nullptr;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE, as prepareFile() has already made the file with its mode.
    // NOMUTEX leaves out SQLite's own lock on the connection, so callers must not use one spool
    // from two threads at once.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        problem = "cannot open '" + path + "': " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // sqlite3_open_v2 usually gives a handle even when it fails, and it has to be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<OfflineSpool> spool(new OfflineSpool(db, path, maxCount, maxBytes));
    std::string mode, check, version, appId;
    // Exclusive locking is chosen before the switch to WAL, so that SQLite keeps the log's index
    // in its own memory and needs no shared-memory file.
    bool ok = sqliteExec(db, "PRAGMA locking_mode=EXCLUSIVE") && queryText(db, "PRAGMA journal_mode=WAL", mode);
    rc = sqlite3_extended_errcode(db);
    if (ok && mode != "wal") {
        problem = "'" + path + "' is locked by another process or not writable (journal mode '" + mode + "')";
        return nullptr;
    }
    ok = ok && queryText(db, "PRAGMA quick_check", check);
    // quick_check reports what it finds as text, not as an error code, so the code that leads to
    // setAside() is put in by hand.
    if (ok && check != "ok")
        rc = SQLITE_CORRUPT;
    ok = ok && check == "ok" && queryText(db, "PRAGMA application_id", appId)
        && queryText(db, "PRAGMA user_version", version);
    // Both numbers are 0 in a new database. One with application_id 0 and user_version 3 belongs
    // to something else and is treated like a damaged file: renamed, not overwritten.
    if (ok
        && !((appId == "0" && version == "0")
            || (appId == std::to_string(kApplicationId) && version == std::to_string(kFormatVersion)))) {
        rc = SQLITE_NOTADB;
        ok = false;
    }
    if (ok) {
        // The table has to exist before prepare(), because SQLite checks table and column names
        // when it compiles a statement.
        ok = sqliteExec(db, "PRAGMA synchronous=NORMAL")
            && sqliteExec(db,
                "CREATE TABLE IF NOT EXISTS spool(seq INTEGER PRIMARY KEY, created INTEGER NOT NULL, "
                "qos INTEGER NOT NULL, retain INTEGER NOT NULL, topic BLOB NOT NULL, payload BLOB NOT NULL, "
                "crc INTEGER NOT NULL)")
            && sqliteExec(db, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str())
            && sqliteExec(db, ("PRAGMA user_version=" + std::to_string(kFormatVersion)).c_str()) && spool->prepare()
            && spool->loadTotals();
        // Read before spool.reset(), which closes the connection that holds the code.
        if (!ok)
            rc = sqlite3_extended_errcode(db);
    }
    if (!ok) {
        const std::string why = check.empty() || check == "ok" ? sqlite3_errstr(rc) : check;
        // The connection must be closed before setAside() renames the file beneath it.
        spool.reset();
        if (isDamage(rc)) {
            const std::string aside = setAside(path);
            problem = "'" + path + "' is damaged (" + why + ")"
                + (aside.empty() ? std::string() : "; set aside as '" + aside + "'");
        } else {
            problem = "cannot use '" + path + "': " + why;
        }
        return nullptr;
    }
    if (wasEmpty)
        problem = "'" + path + "' was an empty file; it starts as a new spool";
    return spool;
}

// Compiles the four statements that the store operations reset and reuse. The order of the columns
// and parameters is the one append() and readAfter() count on by number. It stops at the first
// failure and leaves the remaining pointers null.
bool OfflineSpool::prepare()
{
    return sqlite3_prepare_v2(db_,
               "INSERT INTO spool(seq, created, qos, retain, topic, payload, crc) "
               "VALUES(?,?,?,?,?,?,?)",
               -1, &insert_, nullptr)
        == SQLITE_OK
        && sqlite3_prepare_v2(db_,
               "SELECT seq, created, qos, retain, topic, payload, crc FROM spool "
               "WHERE seq > ? ORDER BY seq LIMIT ?",
               -1, &select_, nullptr)
        == SQLITE_OK
        && sqlite3_prepare_v2(
               db_, "DELETE FROM spool WHERE seq = ? RETURNING length(topic) + length(payload)", -1, &delete_, nullptr)
        == SQLITE_OK
        && sqlite3_prepare_v2(db_, "SELECT min(seq) FROM spool", -1, &front_, nullptr) == SQLITE_OK;
}

// Rebuilds the totals from the rows: seqs 5, 6 and 9 give count_ 3, frontSeq_ 5 and nextSeq_ 10.
// An empty table gives nextSeq_ 1, so 0 stays free to mean no entry. length() of a blob counts
// bytes, which matches the sizes append() adds.
bool OfflineSpool::loadTotals()
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_,
            "SELECT count(*), coalesce(sum(length(topic) + length(payload)), 0), "
            "coalesce(min(seq), 0), coalesce(max(seq), 0) FROM spool",
            -1, &st, nullptr)
        != SQLITE_OK)
        return false;
    const bool ok = sqlite3_step(st) == SQLITE_ROW;
    if (ok) {
        count_ = static_cast<size_t>(sqlite3_column_int64(st, 0));
        bytes_ = static_cast<size_t>(sqlite3_column_int64(st, 1));
        frontSeq_ = static_cast<uint64_t>(sqlite3_column_int64(st, 2));
        nextSeq_ = static_cast<uint64_t>(sqlite3_column_int64(st, 3)) + 1;
    }
    sqlite3_finalize(st);
    return ok;
}
