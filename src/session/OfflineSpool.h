// The on-disk offline store: one SQLite database per session.
//
// File: <folder>/<client id>.spool, the client id reduced to [A-Za-z0-9._-]
// (anything else becomes '_', and a name that had to be changed gets its
// original's 32-bit FNV-1a hash appended, so two ids never share a file).
// Created with mode 0600 (and the folder, when missing, with 0700); the
// write-ahead log inherits the mode. The database is opened in exclusive
// locking mode, so a second process with the same client id finds it locked
// and buffers in memory instead of sharing it.
//
// Durability (the fsync policy): WAL journal, synchronous=NORMAL. Appends and
// removals go into one open transaction that is committed when it holds
// kSpoolBatchOps operations or is kSpoolBatchMs old (flush(false), called by
// the session thread at least every 100 ms, and every append). A commit hands
// its pages to the operating system, so a killed process loses at most the
// open batch; a power loss can also lose what was committed since the last
// checkpoint (SQLite checkpoints, with fsync, every ~4 MB of log). Each row
// carries a CRC-32 of its fields; a row that fails it is never returned, it
// is deleted and counted in damaged().
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "OfflineStore.h"

constexpr int kSpoolBatchOps = 4096;
constexpr int kSpoolBatchMs = 100;

class OfflineSpool final : public OfflineStore
{
public:
    // Opens or creates the session's spool. On failure returns null and sets
    // `problem` to one line that says why; a damaged file is then renamed
    // to "<file>.damaged-<ms>" so the next start begins a new one. A
    // non-fatal finding (an empty file) is also reported in `problem` with a
    // non-null result.
    static std::unique_ptr<OfflineSpool> open(
        const std::string& folder, const std::string& clientId, size_t maxCount, size_t maxBytes, std::string& problem);

    // The file a client id's spool lives in.
    static std::string fileFor(const std::string& folder, const std::string& clientId);

    ~OfflineSpool() override;

    OfflineAppend append(OfflineEntry& entry) override;
    size_t readAfter(uint64_t afterSeq, size_t max, std::vector<OfflineEntry>& out) override;
    bool erase(uint64_t seq) override;
    uint64_t frontSeq() const override { return count_ > 0 ? frontSeq_ : 0; }
    uint64_t backSeq() const override { return count_ > 0 ? nextSeq_ - 1 : 0; }
    size_t count() const override { return count_; }
    size_t bytes() const override { return bytes_; }
    void flush(bool force) override;
    bool failed() const override { return failed_; }
    std::vector<OfflineEntry> takeAll() override;

    // Why the spool failed (empty while it works).
    const std::string& problem() const { return problem_; }
    // Rows found damaged and removed since the last call.
    uint64_t takeDamaged();
    const std::string& path() const { return path_; }

private:
    OfflineSpool(sqlite3* db, std::string path, size_t maxCount, size_t maxBytes);
    bool prepare();
    bool loadTotals();
    bool begin();
    bool commit();
    void fail(const char* what);
    bool dropFront();
    bool refreshFront();
    bool removeRow(uint64_t seq, bool& removed);

    sqlite3* db_;
    std::string path_;
    size_t maxCount_;
    size_t maxBytes_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* front_ = nullptr;
    size_t count_ = 0;
    size_t bytes_ = 0;
    uint64_t frontSeq_ = 0;
    uint64_t nextSeq_ = 1;
    bool inBatch_ = false;
    int batchOps_ = 0;
    int64_t batchStartMs_ = 0;
    // Entries appended in the open batch, kept until it commits so that a
    // failing commit loses none of them.
    std::map<uint64_t, OfflineEntry> uncommitted_;
    bool failed_ = false;
    std::string problem_;
    uint64_t damaged_ = 0;
};

// CRC-32 (IEEE) of a row's fields, as stored beside them.
uint32_t offlineEntryCrc(const OfflineEntry& e);
