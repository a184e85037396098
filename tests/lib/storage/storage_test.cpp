/*
 * Checks the two kinds of application storage: one that puts configuration and XCAP documents
 * below a directory, and one that keeps them in memory. The tests look at the backends each
 * storage offers, then start the configuration manager on it and save a setting. The storage is
 * installed in the application before the manager starts. Saving goes on in another thread, so the
 * tests wait for that thread before they look at files or notifications.
 */
#include "storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "configuration/backend/file.h"
#include "configuration/notifications.h"
#include "configuration/settings.h"
#include "core/application.h"
#include "foundation/notification.h"
#include "support/testing.h"
#include "threading/threadmanager.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;
using configuration::ConfigurationManager;
using configuration::CorvaneSettings;

class Names final : public foundation::IObserver {
public:
    void handle_notification(const foundation::Notification& n) override {
        // Notifications may arrive in another thread than the one that reads the list, so both
        // sides take the mutex.
        std::lock_guard lock(mutex);
        // rfind() with position 0 matches only at the start, so this keeps the names that begin
        // with "CFG".
        if (n.name.rfind("CFG", 0) == 0) names.push_back(n.name);
    }
    std::mutex mutex;
    std::vector<std::string> names;
};

// Queues a marker on the "file-io" thread behind the work of save() and blocks until it runs, so
// the save is over on return. This needs calls on that thread to run in order. Called from that
// thread itself, it would wait for ever.
void save_and_wait(const std::shared_ptr<CorvaneSettings>& settings) {
    settings->save();
    std::promise<void> done;
    threading::schedule_in_thread("file-io", [&] { done.set_value(); });
    done.get_future().get();
}

TEST(FileStorage, OffersItsDirectoryAndPutsEverythingBelowIt) {
    testing::TempDir dir;
    auto storage = std::make_shared<FileStorage>(dir.file("data"));
    EXPECT_EQ(storage->directory(), dir.file("data"));
    EXPECT_NE(dynamic_cast<ICorvaneApplicationDataStorage*>(storage.get()), nullptr);
    auto* backend = dynamic_cast<configuration::FileBackend*>(storage->configuration_backend().get());
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->filename(), dir.file("data/config"));
    EXPECT_EQ(backend->encoding(), "utf-8");
    // The factory takes an account id, which becomes a directory of its own below "xcap" when a
    // document is saved.
    auto xcap = storage->xcap_storage_factory()("alice@example.com");
    auto* file_store = dynamic_cast<account::XCAPFileStorage*>(xcap.get());
    ASSERT_NE(file_store, nullptr);
    xcap->save("journal", "x");
    EXPECT_TRUE(fs::exists(dir.file("data/xcap/alice@example.com/journal")));
}

TEST(FileStorage, AMissingDirectoryStartsEmptyAndIsMadeAtTheFirstSave) {
    testing::TempDir dir;
    std::string data = dir.file("not/yet/there");
    core::SIPApplication::instance().set_storage(std::make_shared<FileStorage>(data));
    ConfigurationManager::instance().start();
    EXPECT_FALSE(fs::exists(data)) << "nothing is made before something is saved";
    auto settings = CorvaneSettings::instance();
    EXPECT_EQ(settings->sip.tls_port.get(), 0);
    settings->sip.tls_port = 5061;
    save_and_wait(settings);
    struct stat st {};
    ASSERT_EQ(::stat((data + "/config").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: only the owner may read and
    // write the file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(MemoryStorage, KeepsTheConfigurationInMemoryAndWritesNoFile) {
    testing::TempDir dir;
    // Makes the empty directory the current one, so that a file written under a relative name
    // would show up in the check for emptiness below.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto storage = std::make_shared<MemoryStorage>();
    EXPECT_EQ(dynamic_cast<ICorvaneApplicationDataStorage*>(storage.get()), nullptr) << "it names no directory";
    EXPECT_NE(dynamic_cast<account::XCAPMemoryStorage*>(storage->xcap_storage_factory()("a@example.com").get()), nullptr);
    core::SIPApplication::instance().set_storage(storage);
    ConfigurationManager::instance().start();
    auto names = std::make_shared<Names>();
    // Added before the settings object is fetched, so that its activation is seen as well as the
    // later change.
    foundation::NotificationCenter::instance().add_observer(std::static_pointer_cast<foundation::IObserver>(names));
    auto settings = CorvaneSettings::instance();
    settings->logs.trace_sip = true;
    save_and_wait(settings);
    {
        std::lock_guard lock(names->mutex);
        EXPECT_EQ(names->names, (std::vector<std::string>{configuration::CFGSettingsObjectWasActivated,
                                                         configuration::CFGSettingsObjectDidChange}));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    configuration::ConfigMap held = storage->configuration_backend()->load();
    // The backend holds nested maps with text at the leaves, so the boolean comes back as "true".
    EXPECT_EQ(held.at("CorvaneSettings").map().at("logs").map().at("trace_sip").string(), "true");
}

}  // namespace
}  // namespace corvane::storage
