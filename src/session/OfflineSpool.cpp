#include "OfflineSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t crcUpdate(uint32_t crc, const void* data, size_t n)
{
    static uint32_t table[256];
    static const bool built = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)built;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t fnv1a(const std::string& s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

constexpr int kFormatVersion = 1;
constexpr int kApplicationId = 0x4D514F42; // marks the file as this driver's spool

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The first column of the first row of `sql` as text ("" when none).
bool queryText(sqlite3* db, const char* sql, std::string& out)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return false;
    const int rc = sqlite3_step(st);
    out.clear();
    if (rc == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool isDamage(int rc)
{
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
    if (::stat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "cannot create folder '" + folder + "': " + std::strerror(errno);
        return false;
    }
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) {
        problem = "'" + path + "' is not a regular file";
        return false;
    }
    wasEmpty = existed && st.st_size == 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        problem = "cannot open '" + path + "' for writing: " + std::strerror(errno);
        return false;
    }
    const bool modeSet = ::fchmod(fd, 0600) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!modeSet) {
        problem = "cannot set mode 0600 on '" + path + "': " + std::strerror(savedErrno);
        return false;
    }
    return true;
}

} // namespace

uint32_t offlineEntryCrc(const OfflineEntry& e)
{
    uint32_t crc = 0xFFFFFFFFu;
    const int64_t fields[4] = { static_cast<int64_t>(e.seq), e.createdMs, e.qos, e.retain };
    crc = crcUpdate(crc, fields, sizeof fields);
    crc = crcUpdate(crc, e.topic.data(), e.topic.size());
    crc = crcUpdate(crc, "\0", 1);
    crc = crcUpdate(crc, e.payload.data(), e.payload.size());
    return crc ^ 0xFFFFFFFFu;
}

std::string OfflineSpool::fileFor(const std::string& folder, const std::string& clientId)
{
    std::string name;
    bool changed = clientId.empty() || clientId[0] == '.';
    for (char c : clientId) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
        name += ok ? c : '_';
        changed = changed || !ok;
    }
    if (name.size() > 100) {
        name.resize(100);
        changed = true;
    }
    if (changed) {
        char hash[16];
        std::snprintf(hash, sizeof hash, "-%08x", fnv1a(clientId));
        name = (name.empty() || name[0] == '.' ? "_" + name : name) + hash;
    }
    std::string dir = folder.empty() ? std::string(".") : folder;
    if (dir.back() != '/')
        dir += '/';
    return dir + name + ".spool";
}

std::unique_ptr<OfflineSpool> OfflineSpool::open(
    const std::string& folder, const std::string& clientId, size_t maxCount, size_t maxBytes, std::string& problem)
{
    problem.clear();
    const std::string path = fileFor(folder, clientId);
    bool wasEmpty = false;
    if (!prepareFile(folder.empty() ? std::string(".") : folder, path, wasEmpty, problem))
        return nullptr;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        problem = "cannot open '" + path + "': " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<OfflineSpool> spool(new OfflineSpool(db, path, maxCount, maxBytes));
    std::string mode, check, version, appId;
    bool ok = exec(db, "PRAGMA locking_mode=EXCLUSIVE") && queryText(db, "PRAGMA journal_mode=WAL", mode);
    rc = sqlite3_extended_errcode(db);
    if (ok && mode != "wal") {
        problem = "'" + path + "' is locked by another process or not writable (journal mode '" + mode + "')";
        return nullptr;
    }
    ok = ok && queryText(db, "PRAGMA quick_check", check);
    if (ok && check != "ok")
        rc = SQLITE_CORRUPT;
    ok = ok && check == "ok" && queryText(db, "PRAGMA application_id", appId)
        && queryText(db, "PRAGMA user_version", version);
    if (ok
        && !((appId == "0" && version == "0")
            || (appId == std::to_string(kApplicationId) && version == std::to_string(kFormatVersion)))) {
        rc = SQLITE_NOTADB;
        ok = false;
    }
    if (ok) {
        ok = exec(db, "PRAGMA synchronous=NORMAL")
            && exec(db,
                "CREATE TABLE IF NOT EXISTS spool(seq INTEGER PRIMARY KEY, created INTEGER NOT NULL, "
                "qos INTEGER NOT NULL, retain INTEGER NOT NULL, topic BLOB NOT NULL, payload BLOB NOT NULL, "
                "crc INTEGER NOT NULL)")
            && exec(db, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str())
            && exec(db, ("PRAGMA user_version=" + std::to_string(kFormatVersion)).c_str()) && spool->prepare()
            && spool->loadTotals();
        if (!ok)
            rc = sqlite3_extended_errcode(db);
    }
    if (!ok) {
        const std::string why = check.empty() || check == "ok" ? sqlite3_errstr(rc) : check;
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

OfflineSpool::OfflineSpool(sqlite3* db, std::string path, size_t maxCount, size_t maxBytes)
    : db_(db)
    , path_(std::move(path))
    , maxCount_(maxCount > 0 ? maxCount : 1)
    , maxBytes_(maxBytes > 0 ? maxBytes : 1)
{
}

OfflineSpool::~OfflineSpool()
{
    if (!failed_ && inBatch_)
        commit();
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(delete_);
    sqlite3_finalize(front_);
    sqlite3_close(db_);
}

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

void OfflineSpool::fail(const char* what)
{
    if (failed_)
        return;
    failed_ = true;
    problem_ = std::string(what) + " failed on '" + path_ + "': " + sqlite3_errmsg(db_);
}

bool OfflineSpool::begin()
{
    if (inBatch_)
        return true;
    if (!exec(db_, "BEGIN IMMEDIATE")) {
        fail("begin");
        return false;
    }
    inBatch_ = true;
    batchOps_ = 0;
    batchStartMs_ = steadyMs();
    return true;
}

bool OfflineSpool::commit()
{
    if (!inBatch_)
        return true;
    if (!exec(db_, "COMMIT")) {
        fail("commit");
        return false;
    }
    inBatch_ = false;
    uncommitted_.clear();
    return true;
}

void OfflineSpool::flush(bool force)
{
    if (failed_ || !inBatch_)
        return;
    if (force || batchOps_ >= kSpoolBatchOps || steadyMs() - batchStartMs_ >= kSpoolBatchMs)
        commit();
}

bool OfflineSpool::removeRow(uint64_t seq, bool& removed)
{
    removed = false;
    sqlite3_reset(delete_);
    sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(seq));
    int rc = sqlite3_step(delete_);
    if (rc == SQLITE_ROW) {
        removed = true;
        bytes_ -= static_cast<size_t>(sqlite3_column_int64(delete_, 0));
        --count_;
        rc = sqlite3_step(delete_);
    }
    sqlite3_reset(delete_);
    if (rc != SQLITE_DONE) {
        fail("delete");
        return false;
    }
    uncommitted_.erase(seq);
    ++batchOps_;
    return true;
}

bool OfflineSpool::refreshFront()
{
    if (count_ == 0) {
        frontSeq_ = 0;
        return true;
    }
    sqlite3_reset(front_);
    const int rc = sqlite3_step(front_);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(front_);
        fail("read");
        return false;
    }
    frontSeq_ = static_cast<uint64_t>(sqlite3_column_int64(front_, 0));
    sqlite3_reset(front_);
    return true;
}

bool OfflineSpool::dropFront()
{
    bool removed = false;
    return removeRow(frontSeq_, removed) && refreshFront();
}

OfflineAppend OfflineSpool::append(OfflineEntry& entry)
{
    OfflineAppend result;
    if (failed_ || !begin())
        return result;
    const size_t size = entry.topic.size() + entry.payload.size();
    while (count_ > 0 && (count_ + 1 > maxCount_ || bytes_ + size > maxBytes_)) {
        if (!dropFront())
            return result;
        ++result.dropped;
    }
    entry.seq = nextSeq_;
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(entry.seq));
    sqlite3_bind_int64(insert_, 2, entry.createdMs);
    sqlite3_bind_int(insert_, 3, entry.qos);
    sqlite3_bind_int(insert_, 4, entry.retain);
    sqlite3_bind_blob(insert_, 5, entry.topic.data(), static_cast<int>(entry.topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 6, entry.payload.data(), static_cast<int>(entry.payload.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 7, offlineEntryCrc(entry));
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    if (rc != SQLITE_DONE) {
        fail("insert");
        return result;
    }
    ++nextSeq_;
    if (count_ == 0)
        frontSeq_ = entry.seq;
    ++count_;
    bytes_ += size;
    ++batchOps_;
    uncommitted_.emplace(entry.seq, entry);
    result.stored = true;
    if (batchOps_ >= kSpoolBatchOps)
        commit();
    return result;
}

size_t OfflineSpool::readAfter(uint64_t afterSeq, size_t max, std::vector<OfflineEntry>& out)
{
    size_t n = 0;
    std::vector<uint64_t> damaged;
    // Each pass asks for what is still wanted; a pass that returns fewer rows
    // has reached the end, one that skipped damaged rows goes on after them.
    while (!failed_ && n < max) {
        const size_t want = max - n;
        sqlite3_reset(select_);
        sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(afterSeq));
        sqlite3_bind_int64(select_, 2, static_cast<sqlite3_int64>(want));
        int rc;
        size_t rows = 0;
        while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
            ++rows;
            OfflineEntry e;
            e.seq = static_cast<uint64_t>(sqlite3_column_int64(select_, 0));
            e.createdMs = sqlite3_column_int64(select_, 1);
            e.qos = sqlite3_column_int(select_, 2);
            e.retain = sqlite3_column_int(select_, 3);
            const void* topic = sqlite3_column_blob(select_, 4);
            e.topic.assign(
                topic ? static_cast<const char*>(topic) : "", static_cast<size_t>(sqlite3_column_bytes(select_, 4)));
            const void* payload = sqlite3_column_blob(select_, 5);
            e.payload.assign(payload ? static_cast<const char*>(payload) : "",
                static_cast<size_t>(sqlite3_column_bytes(select_, 5)));
            const uint32_t crc = static_cast<uint32_t>(sqlite3_column_int64(select_, 6));
            afterSeq = e.seq;
            if (crc != offlineEntryCrc(e) || e.qos < 0 || e.qos > 2 || (e.retain != 0 && e.retain != 1)) {
                damaged.push_back(e.seq);
                continue;
            }
            out.push_back(std::move(e));
            ++n;
        }
        sqlite3_reset(select_);
        if (rc != SQLITE_DONE) {
            fail("read");
            break;
        }
        if (rows < want)
            break;
    }
    for (uint64_t seq : damaged) {
        bool removed = false;
        if (begin() && removeRow(seq, removed) && removed)
            ++damaged_;
    }
    if (!damaged.empty())
        refreshFront();
    return n;
}

bool OfflineSpool::erase(uint64_t seq)
{
    if (failed_ || !begin())
        return false;
    bool removed = false;
    if (!removeRow(seq, removed))
        return false;
    if (removed && seq == frontSeq_)
        refreshFront();
    if (batchOps_ >= kSpoolBatchOps)
        commit();
    return removed;
}

uint64_t OfflineSpool::takeDamaged()
{
    const uint64_t n = damaged_;
    damaged_ = 0;
    return n;
}

std::vector<OfflineEntry> OfflineSpool::takeAll()
{
    std::vector<OfflineEntry> all;
    if (!failed_) {
        commit();
        readAfter(0, count_, all);
        if (!failed_) {
            // Everything is handed over: the file is emptied, not removed,
            // so the next start finds a valid spool.
            if (begin() && exec(db_, "DELETE FROM spool") && commit()) {
                count_ = 0;
                bytes_ = 0;
                frontSeq_ = 0;
            }
            return all;
        }
    }
    // A failed spool: what was committed as far as it can still be read,
    // then the batch that did not commit.
    if (inBatch_) {
        exec(db_, "ROLLBACK");
        inBatch_ = false;
    }
    const std::string problem = problem_;
    failed_ = false;
    std::vector<OfflineEntry> committed;
    readAfter(0, count_ + uncommitted_.size(), committed);
    failed_ = true;
    problem_ = problem;
    for (auto& e : committed)
        if (uncommitted_.find(e.seq) == uncommitted_.end())
            all.push_back(std::move(e));
    for (auto& kv : uncommitted_)
        all.push_back(std::move(kv.second));
    uncommitted_.clear();
    count_ = 0;
    bytes_ = 0;
    return all;
}
