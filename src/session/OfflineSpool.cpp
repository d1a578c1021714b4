/*
 * Keeps the entries of one session as rows of a SQLite table, ordered by seq, and mirrors their
 * count, bytes and oldest seq in members so that the bounds need no query. append() and erase()
 * join the open transaction through begin(), and commit() ends it when the batch is full or old
 * enough. The first SQLite error sets failed_, after which the store takes and returns nothing
 * more until takeAll() hands what can be saved to the caller.
 */
#include "OfflineSpool.h"

#include <chrono>
#include <cstring>

#include "OfflineSqlite.h"

namespace
{

// A steady clock, so that setting the system time neither holds back nor hurries a batch.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t crcUpdate(uint32_t crc, const void* data, size_t n)
{
    static uint32_t table[256];
    // The table is filled once, on the first call; the initialisation of a static local is
    // thread-safe in C++.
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

} // namespace

uint32_t offlineEntryCrc(const OfflineEntry& e)
{
    uint32_t crc = 0xFFFFFFFFu;
    // All four are widened to 64 bits, so the array has no padding whose stray bytes would enter
    // the checksum.
    const int64_t fields[4] = { static_cast<int64_t>(e.seq), e.createdMs, e.qos, e.retain };
    crc = crcUpdate(crc, fields, sizeof fields);
    crc = crcUpdate(crc, e.topic.data(), e.topic.size());
    // The zero byte marks where the topic ends: without it, topic 'ab' with payload 'c' and topic
    // 'a' with payload 'bc' would give the same sum.
    crc = crcUpdate(crc, "\0", 1);
    crc = crcUpdate(crc, e.payload.data(), e.payload.size());
    return crc ^ 0xFFFFFFFFu;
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
    // A failed spool is not committed; closing the connection rolls its open transaction back. The
    // statements go first because sqlite3_close() refuses to close while one is left, and
    // finalizing a null one does nothing, which covers a spool whose prepare() stopped halfway.
    if (!failed_ && inBatch_)
        commit();
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(delete_);
    sqlite3_finalize(front_);
    sqlite3_close(db_);
}

void OfflineSpool::fail(const char* what)
{
    // The first failure is kept, as later ones may only be its consequences.
    if (failed_)
        return;
    failed_ = true;
    problem_ = std::string(what) + " failed on '" + path_ + "': " + sqlite3_errmsg(db_);
}

bool OfflineSpool::begin()
{
    if (inBatch_)
        return true;
    // IMMEDIATE asks for the write lock now, so a lock held elsewhere shows up here and not in the
    // middle of a batch.
    if (!sqliteExec(db_, "BEGIN IMMEDIATE")) {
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
    if (!sqliteExec(db_, "COMMIT")) {
        // inBatch_ and uncommitted_ stay as they are, because takeAll() needs both to roll back
        // and to hand over the entries.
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
    // The DELETE returns the size of the row it removed, and a second step then brings it to
    // SQLITE_DONE. A seq that is not there gives SQLITE_DONE at once: the call succeeds with
    // removed false.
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
    // An entry removed in the batch that added it must not come back from uncommitted_ if the
    // commit fails.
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
    // With maxCount_ 1000 and 1000 rows stored, one is dropped to make room. An entry larger than
    // maxBytes_ empties the store and is still accepted, since the loop ends at count_ 0.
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
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so entry must stay unchanged
    // until the step is done; the bindings are cleared afterwards.
    sqlite3_bind_blob(insert_, 5, entry.topic.data(), static_cast<int>(entry.topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 6, entry.payload.data(), static_cast<int>(entry.payload.size()), SQLITE_STATIC);
    // The checksum covers seq, so it can be taken only after seq has been assigned.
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
    // If this commit fails, the entry still counts as stored: its copy in uncommitted_ is what
    // takeAll() returns.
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
        // For max 10 with 10 rows read and 2 of them damaged, n is 8 and the next pass wants 2
        // more, starting after the last row seen.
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
            // SQLite returns a null pointer for an empty blob, hence the replacement by an empty
            // string.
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
    // The damaged rows are deleted only now, when the SELECT has been reset, so the table does not
    // change under a running read.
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
    // Entries may be erased out of order. With rows 5, 6 and 7, erasing 6 leaves the front at 5,
    // and erasing 5 then moves it to 7.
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
            if (begin() && sqliteExec(db_, "DELETE FROM spool") && commit()) {
                // The totals are cleared only after the deletion was committed, so they keep
                // matching the file if it fails.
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
        sqliteExec(db_, "ROLLBACK");
        inBatch_ = false;
    }
    const std::string problem = problem_;
    // readAfter() reads nothing while failed_ is set, so the flag is lifted for this one read; the
    // first problem text is then put back over whatever the read may have reported.
    failed_ = false;
    std::vector<OfflineEntry> committed;
    readAfter(0, count_ + uncommitted_.size(), committed);
    failed_ = true;
    problem_ = problem;
    // An entry found in both places is taken from uncommitted_ alone. That map is ordered by seq
    // and holds the newest entries, so appending it last keeps the result oldest first.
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
