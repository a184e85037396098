// The ZRTP cache file ("zrtp.db"): bzrtp's retained secrets and verification marks, and the
// names the user gave to peers, kept by peer ZID. Private to the media core.
#pragma once

#include <bctoolbox/port.h>

#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace corvane::core {

class ZRTPCache {
public:
    // SIPCoreError when the file cannot be opened or set up.
    explicit ZRTPCache(const std::string& path);
    ~ZRTPCache();
    ZRTPCache(const ZRTPCache&) = delete;
    ZRTPCache& operator=(const ZRTPCache&) = delete;

    const std::string& path() const { return path_; }
    // What bzrtp is given: the database and the mutex that guards it.
    void* database() const { return db_; }
    bctbx_mutex_t* database_mutex() { return &db_mutex_; }

    // The name kept for a peer ZID (hex), or none.
    std::optional<std::string> peer_name(const std::string& peer_zid) const;
    void set_peer_name(const std::string& peer_zid, const std::string& name);

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    mutable bctbx_mutex_t db_mutex_;
};

}  // namespace corvane::core
