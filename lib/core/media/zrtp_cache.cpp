/*
 * Keeps one SQLite database that serves both the ZRTP library's cache and a table of peer names
 * keyed by ZID. The constructor opens the file, lets the library prepare its tables and adds the
 * names table. Reads and writes of names take the same mutex that is handed to the library, so the
 * two never interleave on the connection.
 */
#include "core/media/zrtp_cache.h"

#include <mediastreamer2/zrtp.h>
#include <sqlite3.h>

#include "core/errors.h"
#include "foundation/format.h"

namespace corvane::core {

ZRTPCache::ZRTPCache(const std::string& path) : path_(path) {
    bctbx_mutex_init(&db_mutex_, nullptr);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite can return a handle even when opening fails, and it must still be closed. A throwing
    // constructor runs no destructor, so each failure path releases the handle and the mutex
    // itself.
    if (rc != SQLITE_OK) {
        std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        bctbx_mutex_destroy(&db_mutex_);
        throw SIPCoreError(format("Cannot open ZRTP cache %r: %s", path, reason));
    }
    int status = ms_zrtp_initCache(db_, &db_mutex_);
    const char* names = "CREATE TABLE IF NOT EXISTS corvane_peer_names (zid TEXT PRIMARY KEY, name TEXT NOT NULL)";
    char* error = nullptr;
    // Only the error status counts as failure. If the library's setup fails, the SQL is not run
    // and error stays null, hence the fallback text; sqlite3_free() accepts null.
    if (status == MSZRTP_CACHE_ERROR || sqlite3_exec(db_, names, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string reason = error ? error : "the cache could not be set up";
        sqlite3_free(error);
        sqlite3_close(db_);
        db_ = nullptr;
        bctbx_mutex_destroy(&db_mutex_);
        throw SIPCoreError(format("Cannot open ZRTP cache %r: %s", path, reason));
    }
}

ZRTPCache::~ZRTPCache() {
    if (db_) sqlite3_close(db_);
    bctbx_mutex_destroy(&db_mutex_);
}

std::optional<std::string> ZRTPCache::peer_name(const std::string& peer_zid) const {
    bctbx_mutex_lock(&db_mutex_);
    std::optional<std::string> name;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name FROM corvane_peer_names WHERE zid = ?", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, peer_zid.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            // Copied into a string here because SQLite's text pointer is gone after finalize.
            name = std::string(text ? reinterpret_cast<const char*>(text) : "");
        }
    }
    sqlite3_finalize(stmt);
    bctbx_mutex_unlock(&db_mutex_);
    return name;
}

void ZRTPCache::set_peer_name(const std::string& peer_zid, const std::string& name) {
    bctbx_mutex_lock(&db_mutex_);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO corvane_peer_names (zid, name) VALUES (?, ?)", -1, &stmt,
                                nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, peer_zid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    // Read while the mutex is held and before finalize, as a later call on the connection may
    // replace the message.
    std::string reason = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    bctbx_mutex_unlock(&db_mutex_);
    if (rc != SQLITE_OK) throw SIPCoreError(format("Cannot store the ZRTP peer name: %s", reason));
}

}  // namespace corvane::core
