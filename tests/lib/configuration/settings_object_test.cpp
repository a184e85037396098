/*
 * Runs settings objects against a real configuration file in a temporary directory and checks each
 * change in three places: the object, the notifications caught by the Recorder and the text of the
 * file. The order of setup matters: storage first, then the manager, then the recorder, and only
 * then the objects, which take their stored values from the manager when they are created. Writes
 * and their notifications are completed on the file-io thread, so drain_file_io() comes before the
 * results of save() or delete_() are looked at. LoadedSettings writes the file before the manager
 * starts, and the restart test reads the values back through probe.
 */
#include "configuration/object.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "configuration/backend/file.h"
#include "configuration/notifications.h"
#include "core/application.h"
#include "foundation/format.h"
#include "settings_support.h"
#include "storage.h"
#include "support/testing.h"

namespace corvane::configuration {
namespace {

using test::Recorder;
using test::TestAccount;
using test::drain_file_io;
using test::on_file_io;
using test::probe;
using test::read_file;


// Tells whether the file was rewritten, even with identical text: a write renames a new file over
// the old one, which changes the inode. The result is 0 when the file cannot be examined.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every line the probe prints after loading the data directory afresh in its own process.

const ModifiedValue& change(const Map& modified, const std::string& path) {
    // Changes are held flat under dotted paths such as "sip.register_interval", not as nested
    // maps. The result is a reference, so use it only while the map is alive; a temporary map
    // lasts until the end of the full expression, which is enough for an EXPECT line.
    const Value* v = modified.find(path);
    // Throwing makes the test fail with the name of the missing path instead of dereferencing a
    // null pointer.
    if (!v) throw std::runtime_error("no change for " + path);
    return *v->as<ModifiedValue*>();
}

// Returns the map by value, so the caller can keep it after the notification is gone.
Map modified_of(const test::Delivered& d) { return d.data.as<foundation::NotificationData*>()->get<Map>("modified"); }

class SettingsObjects : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager looks up its storage in start(), so this has to come first.
        core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.path()));
        ConfigurationManager::instance().start();
        recorder = Recorder::start();
    }
    std::string config() const { return read_file(dir.file("config")); }
    // Saves the object and returns the notifications recorded since the last take(). Without the
    // drain, the file-io thread might not yet have posted them or finished the file.
    std::vector<test::Delivered> saved(const std::shared_ptr<SettingsObject>& object) {
        object->save();
        drain_file_io();
        return recorder->take();
    }

    // Declared before the recorder and therefore destroyed after it.
    testing::TempDir dir;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(SettingsObjects, FirstSaveOfANewObjectActivatesCreatesAndStoresAnEmptySubtree) {
    auto account = TestAccount::create("alice@example.com");
    EXPECT_EQ(account->state(), SettingsObject::State::New);
    EXPECT_TRUE(recorder->take().empty()) << "a new object stays quiet until its first save";
    auto seen = saved(account);
    // Activation is announced before creation, and the checks below rely on that order.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, CFGSettingsObjectWasActivated);
    EXPECT_EQ(seen[1].name, CFGSettingsObjectWasCreated);
    for (auto& d : seen) {
        EXPECT_TRUE(d.sender.is(*account));
        EXPECT_NE(d.thread, std::this_thread::get_id()) << "posted from the file-io thread";
    }
    EXPECT_EQ(account->state(), SettingsObject::State::Active);
    // No setting has been assigned, so there is nothing to write below the id. The bare heading is
    // what records that the account exists.
    EXPECT_EQ(config(), "Accounts:\n    alice@example.com:\n\n\n");
}

TEST_F(SettingsObjects, AChangeIsStoredAndAnnouncedAndASaveWithoutChangesWritesNothing) {
    auto account = TestAccount::create("alice@example.com");
    saved(account);
    account->enabled = true;
    // Text is converted to the type of the setting on assignment: "300" is reported below as the
    // number 300, and the bare host name becomes a proxy address with port 5060 and transport udp
    // filled in.
    account->sip.register_interval = "300";
    account->sip.outbound_proxy = "proxy.example.com";
    auto seen = saved(account);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, CFGSettingsObjectDidChange);
    Map modified = modified_of(seen[0]);
    // The keys do not follow the order of assignment, as register_interval was assigned before
    // outbound_proxy.
    EXPECT_EQ(modified.keys(), (std::vector<std::string>{"enabled", "sip.outbound_proxy", "sip.register_interval"}));
    EXPECT_EQ(change(modified, "enabled").repr(), "ModifiedValue(old=False, new=True)");
    EXPECT_EQ(change(modified, "sip.register_interval").repr(), "ModifiedValue(old=600, new=300)");
    EXPECT_EQ(change(modified, "sip.outbound_proxy").repr(),
              "ModifiedValue(old=None, new=SIPProxyAddress('proxy.example.com', port=5060, transport='udp'))");
    // The proxy is stored with its port and transport spelled out. The three blank lines at the
    // end close sip, the account and Accounts.
    EXPECT_EQ(config(),
              "Accounts:\n"
              "    alice@example.com:\n"
              "        enabled = true\n"
              "        sip:\n"
              "            outbound_proxy = \"proxy.example.com:5060;transport=udp\"\n"
              "            register_interval = 300\n"
              "\n\n\n");

    ino_t before = inode_of(dir.file("config"));
    EXPECT_TRUE(saved(account).empty());
    EXPECT_EQ(inode_of(dir.file("config")), before) << "a save without changes must not rewrite the file";
}

TEST_F(SettingsObjects, AssigningBackTheCommittedValueCancelsTheChange) {
    auto account = TestAccount::create("alice@example.com");
    account->display_name = std::string("Alice");
    saved(account);
    ino_t before = inode_of(dir.file("config"));
    account->display_name = std::string("Someone else");
    // What counts is the difference from the committed value, not the number of assignments. Alice
    // is what the last save stored, so nothing is left to save or announce.
    account->display_name = std::string("Alice");
    EXPECT_TRUE(saved(account).empty());
    EXPECT_EQ(inode_of(dir.file("config")), before);
}

TEST_F(SettingsObjects, DefaultsAreStoredOnlyWhenAssignedAndDefaultValueRemovesThem) {
    auto account = TestAccount::create("alice@example.com");
    saved(account);
    EXPECT_FALSE(account->explicit_value("sip.register"));
    // The effective value stays true, but the setting goes from implicit to explicit. That counts
    // as a change, so it is announced with equal old and new values and written to the file.
    account->sip.register_ = true;  // the default, but now explicit
    auto seen = saved(account);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(change(modified_of(seen[0]), "sip.register").repr(), "ModifiedValue(old=True, new=True)");
    EXPECT_NE(config().find("register = true"), std::string::npos);

    // Takes the explicit value away again, which is announced as True to True once more. With
    // register gone the sip group is empty and leaves the file too, while the heading of the
    // account stays.
    account->sip.register_ = DefaultValue;
    seen = saved(account);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(change(modified_of(seen[0]), "sip.register").repr(), "ModifiedValue(old=True, new=True)");
    EXPECT_EQ(config(), "Accounts:\n    alice@example.com:\n\n\n");
    EXPECT_EQ(account->sip.register_.get(), true);
}

TEST_F(SettingsObjects, RuntimeSettingsAreAnnouncedAndNeverWritten) {
    auto account = TestAccount::create("alice@example.com");
    saved(account);
    ino_t before = inode_of(dir.file("config"));
    // The inode reveals a file that was replaced and the modification time one that was written in
    // place, so the two together rule out either kind of write.
    struct stat st_before {};
    ::stat(dir.file("config").c_str(), &st_before);
    // This setting lives only as long as the object: it takes part in change notifications like
    // the others, but never reaches the file.
    account->presence_note = std::string("in a meeting");
    auto seen = saved(account);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, CFGSettingsObjectDidChange);
    EXPECT_EQ(modified_of(seen[0]).keys(), std::vector<std::string>{"presence_note"});
    struct stat st_after {};
    ::stat(dir.file("config").c_str(), &st_after);
    EXPECT_EQ(inode_of(dir.file("config")), before);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_EQ(config().find("presence_note"), std::string::npos);
}

TEST_F(SettingsObjects, RenameMovesTheSubtreeAndReportsTheId) {
    auto account = TestAccount::create("alice@example.com");
    account->enabled = true;
    saved(account);
    // The new id is only pending until the save. Meanwhile key() already ends in the new id and
    // old_key() still ends in the committed one, which the save needs in order to find the subtree
    // to move.
    account->set_id("bob@example.com");
    EXPECT_EQ(account->key().back().name, "bob@example.com");
    EXPECT_EQ(account->old_key().back().name, "alice@example.com");
    auto seen = saved(account);
    ASSERT_EQ(seen.size(), 1u);
    Map modified = modified_of(seen[0]);
    // A rename is reported under the special name "__id__". The value of enabled moves along
    // without being listed as a change.
    EXPECT_EQ(modified.keys(), std::vector<std::string>{"__id__"});
    EXPECT_EQ(change(modified, "__id__").repr(), "ModifiedValue(old='alice@example.com', new='bob@example.com')");
    EXPECT_EQ(config(), "Accounts:\n    bob@example.com:\n        enabled = true\n\n\n");

    ino_t before = inode_of(dir.file("config"));
    account->set_id("carol@example.com");
    // The committed id is bob since the save above, so this cancels the move to carol and leaves
    // nothing to do.
    account->set_id("bob@example.com");
    EXPECT_TRUE(saved(account).empty()) << "setting the id back cancels the rename";
    EXPECT_EQ(inode_of(dir.file("config")), before);
}

TEST_F(SettingsObjects, IdsAreUniqueAmongLiveObjectsCommittedIdsIncluded) {
    auto alice = TestAccount::create("alice@example.com");
    try {
        // The variable alice keeps the first object alive, and that is what makes this id taken.
        TestAccount::create("alice@example.com");
        FAIL();
    } catch (const DuplicateIDError& e) {
        EXPECT_STREQ(e.what(), "SettingsObject ID already used by another TestAccount");
    }
    auto bob = TestAccount::create("bob@example.com");
    alice->set_id("carol@example.com");  // alice still holds her committed id until she saves
    EXPECT_THROW(bob->set_id("alice@example.com"), DuplicateIDError);
    // An unsaved rename blocks two ids at once, the committed one and the pending one. If either
    // were free, another object could collide with alice after she saves, or if she takes the
    // rename back.
    EXPECT_THROW(bob->set_id("carol@example.com"), DuplicateIDError);
    EXPECT_THROW(TestAccount::create("not an address"), ValueError);
    // Drops the reference the test holds. If the id stayed taken, the create below would throw
    // DuplicateIDError.
    bob.reset();
    EXPECT_NO_THROW(TestAccount::create("bob@example.com")) << "an object that died gave its id back";
}

TEST_F(SettingsObjects, DeleteRemovesAndAnnouncesOnce) {
    auto account = TestAccount::create("alice@example.com");
    saved(account);
    account->delete_();
    // The second call finds the object already deleted and does nothing, so just one notification
    // is expected.
    account->delete_();
    drain_file_io();
    auto seen = recorder->take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, CFGSettingsObjectWasDeleted);
    EXPECT_EQ(account->state(), SettingsObject::State::Deleted);
    // Accounts disappears along with its last entry, and an empty tree is written as a single
    // newline.
    EXPECT_EQ(config(), "\n");
    // Assigning to a deleted object does not throw; it is the save that ignores it. Otherwise the
    // deleted account would return to the file.
    account->enabled = true;
    EXPECT_TRUE(saved(account).empty()) << "a deleted object saves nothing";
}

TEST_F(SettingsObjects, SecretSettingsPrintMaskedButAreStoredAsGiven) {
    auto account = TestAccount::create("alice@example.com");
    saved(account);
    account->auth.password = std::string("s3cret pass");
    auto seen = saved(account);
    ASSERT_EQ(seen.size(), 1u);
    Map modified = modified_of(seen[0]);
    // Both sides are masked, so the printed change shows that the password was touched but neither
    // value.
    EXPECT_EQ(change(modified, "auth.password").repr(), "ModifiedValue(old='********', new='********')");
    EXPECT_EQ(seen[0].data.repr().find("s3cret"), std::string::npos) << seen[0].data.repr();
    EXPECT_EQ(change(modified, "auth.password").new_value().str(), "********");
    // Code that needs the real text has to ask the Secret for value(); str() and repr() give the
    // mask.
    EXPECT_EQ(change(modified, "auth.password").new_value().as<Secret*>()->value(), Value("s3cret pass"));
    EXPECT_NE(config().find("password = \"s3cret pass\""), std::string::npos);
    EXPECT_EQ(account->auth.password.get(), "s3cret pass");
}

TEST_F(SettingsObjects, AFailedWriteIsAnnouncedAndLosesNothing) {
    auto alice = TestAccount::create("alice@example.com");
    saved(alice);
    std::filesystem::remove(dir.file("config"));
    // The write ends in a rename onto config. A directory that is not empty in its place makes
    // that step fail, while the rest of the temporary directory stays usable.
    std::filesystem::create_directories(dir.file("config/blocked"));  // no file can be renamed over this
    alice->enabled = true;
    // Has to exist before the save, since it is to catch the message logged for the failure.
    testing::LogCapture log;
    auto seen = saved(alice);
    ASSERT_EQ(seen.size(), 2u);
    // The change has been applied to the object and to the tree in memory, so it is announced as
    // usual. The failure to write it follows as a second notification from the manager.
    EXPECT_EQ(seen[0].name, CFGSettingsObjectDidChange);
    EXPECT_EQ(seen[1].name, CFGManagerSaveFailed);
    EXPECT_TRUE(seen[1].sender.is(ConfigurationManager::instance()));
    auto& data = *seen[1].data.as<foundation::NotificationData*>();
    EXPECT_TRUE(data.get("object").is(*alice));
    EXPECT_EQ(data.get<std::string>("operation"), "save");
    // The failure repeats what was being saved, so a receiver can tell which changes are not on
    // disk.
    EXPECT_EQ(data.get<Map>("modified").keys(), std::vector<std::string>{"enabled"});
    EXPECT_EQ(exception_type_name(data.get<std::exception_ptr>("exception")), "ConfigurationBackendError");
    EXPECT_NE(log.text().find("Failed to save TestAccount('alice@example.com')"), std::string::npos) << log.text();
    EXPECT_EQ(alice->state(), SettingsObject::State::Active);
    EXPECT_TRUE(alice->enabled.get());

    std::filesystem::remove_all(dir.file("config"));
    auto bob = TestAccount::create("bob@example.com");
    // A write puts out the whole tree, not just the object being saved, so it also brings alice's
    // enabled = true to the file.
    saved(bob);
    EXPECT_EQ(config(), "Accounts:\n    alice@example.com:\n        enabled = true\n\n    bob@example.com:\n\n\n")
        << "the next write carries the change that failed to be written";
}

TEST_F(SettingsObjects, DeleteWriteFailureIsAnnouncedWithoutModified) {
    auto alice = TestAccount::create("alice@example.com");
    saved(alice);
    std::filesystem::remove(dir.file("config"));
    std::filesystem::create_directories(dir.file("config/blocked"));
    testing::LogCapture log;
    alice->delete_();
    drain_file_io();
    auto seen = recorder->take();
    ASSERT_EQ(seen.size(), 2u);
    // As with a failed save, the deletion itself is announced first, because it has taken effect
    // in memory.
    EXPECT_EQ(seen[0].name, CFGSettingsObjectWasDeleted);
    EXPECT_EQ(seen[1].name, CFGManagerSaveFailed);
    auto& data = *seen[1].data.as<foundation::NotificationData*>();
    EXPECT_EQ(data.get<std::string>("operation"), "delete");
    // A deletion has no list of changes, so receivers must check has("modified") before they read
    // it.
    EXPECT_FALSE(data.has("modified"));
}

TEST_F(SettingsObjects, ConstructionNeedsAnIdOfTheRightKind) {
    try {
        // TestAccount takes its id from the caller, so leaving it out is an error, while the
        // singleton below refuses an argument.
        SettingsObject::make<TestAccount>();
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "id needs to be a string instance");
    }
    try {
        SettingsObject::make<CorvaneSettings>("x");
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "cannot have arguments for CorvaneSettings because it is a singleton");
    }
}

// A minimal settings class with an empty ClassID. Its objects belong to no group, so the id given
// to make() becomes a key at the top level of the file.
class Plain final : public SettingsObject {
public:
    static SettingsObjectClass& settings_class() {
        // Built on the first call and never deleted, so the returned reference stays valid until
        // the process ends, whatever the order of static destruction.
        static auto* c = new SettingsObjectClass("Plain", ClassID(), std::nullopt, {
            {"value", Setting::make(datatypes::Text::type(), "")},
        });
        return *c;
    }
    explicit Plain(const ConstructionKey& key) : SettingsObject(key) {}
};

TEST_F(SettingsObjects, ClassesWithoutClassIdNeedOneEachTime) {
    try {
        // The missing id is a ValueError here, while TestAccount, which has a class id, reports a
        // TypeError.
        SettingsObject::make<Plain>();
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "id is required for instantiating Plain");
    }
    auto plain = SettingsObject::make<Plain>("plain");
    plain->set("value", Value("x"));
    saved(plain);
    // The heading is the id itself, with no group above it, so only one blank line closes the
    // text.
    EXPECT_EQ(config(), "plain:\n    value = x\n\n");
    EXPECT_THROW(plain->clone("other"), NotImplementedError);
}

// ---- loading from the file ----

class LoadedSettings : public ::testing::Test {
protected:
    // Each test passes its own file text, so this is called from the test body instead of SetUp.
    // The text must be on disk before the manager starts, and the recorder must run before the
    // first object is created, or the load failures posted then would be missed.
    void start(const std::string& text) {
        std::ofstream(dir.file("config")) << text;
        core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.path()));
        ConfigurationManager::instance().start();
        recorder = Recorder::start();
    }
    testing::TempDir dir;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(LoadedSettings, BadStoredValuesAreAnnouncedAndTheDefaultsStand) {
    start("Accounts:\n"
          "    alice@example.com:\n"
          "        enabled = maybe\n"
          "        display_name = Alice\n"
          "        nat = \"not a group\"\n"
          "        sip:\n"
          "            register_interval = 1, 2\n"
          "            outbound_proxy = \"bad host\"\n"
          "            register = off\n");
    auto account = TestAccount::create("alice@example.com");
    // No drain is needed, as the notifications about loading are expected as soon as create() has
    // returned.
    auto seen = recorder->take();
    std::vector<std::string> failures;
    for (auto& d : seen) {
        // The activation notice is in the same list and carries none of the failure data read
        // below.
        if (d.name != CFGManagerLoadFailed) continue;
        auto& data = *d.data.as<foundation::NotificationData*>();
        failures.push_back(data.get<std::string>("attribute") + ": " + exception_message(data.get<std::exception_ptr>("error")));
        EXPECT_TRUE(d.sender.is(ConfigurationManager::instance()));
    }
    // The failures come in the order of the text above, and the attribute is the bare name without
    // the sip prefix. The value "1, 2" is read as a list, which is why it is refused before being
    // tried as a number.
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "enabled: invalid boolean value: maybe",
                            "nat: expected a group of settings, got str",
                            "register_interval: expected str, got list",
                            "outbound_proxy: illegal SIP proxy address: bad host",
                        }));
    // Stops the test here if nothing was recorded, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().name, CFGSettingsObjectWasActivated) << "a loaded object is active at once";
    EXPECT_EQ(account->state(), SettingsObject::State::Active);
    EXPECT_FALSE(account->enabled.get());
    EXPECT_EQ(account->display_name.get(), "Alice");
    EXPECT_EQ(account->sip.register_interval.get(), 600);
    // The stored word "off" is an accepted spelling of false, unlike "maybe" above.
    EXPECT_FALSE(account->sip.register_.get());

    // What this run refused stays in the file until the setting is given a value.
    account->display_name = std::string("Alice A.");
    account->save();
    drain_file_io();
    // Accepted values are written in their standard spelling, so "off" comes back as false, while
    // the refused ones keep their text. Names are written alphabetically, not in the order of the
    // loaded file.
    EXPECT_EQ(read_file(dir.file("config")),
              "Accounts:\n"
              "    alice@example.com:\n"
              "        display_name = \"Alice A.\"\n"
              "        enabled = maybe\n"
              "        nat = \"not a group\"\n"
              "        sip:\n"
              "            outbound_proxy = \"bad host\"\n"
              "            register = false\n"
              "            register_interval = 1, 2\n"
              "\n\n\n");
    account->enabled = true;
    // Giving one member of nat a value turns the refused text into a real group. The address is
    // completed with port 2855 and transport tls.
    account->nat.msrp_relay = "relay.example.com";
    account->save();
    drain_file_io();
    std::string text = read_file(dir.file("config"));
    EXPECT_NE(text.find("        enabled = true\n"), std::string::npos) << text;
    EXPECT_NE(text.find("        nat:\n            msrp_relay = \"relay.example.com:2855;transport=tls\"\n"), std::string::npos) << text;
}

TEST_F(LoadedSettings, NamesNoDeclarationKnowsSurviveSaves) {
    start("Accounts:\n"
          "    alice@example.com:\n"
          "        display_name = Alice\n"
          "        from_a_newer_version = kept\n"
          "        sip:\n"
          "            unknown_inside_a_group = \"kept too\"\n"
          "        extension_group:\n"
          "            x = 1\n"
          "Elsewhere:\n"
          "    y = 2\n");
    auto account = TestAccount::create("alice@example.com");
    account->enabled = true;
    account->save();
    drain_file_io();
    // Saving merges into the tree instead of replacing the subtree, so undeclared names stay, both
    // directly below the account and inside the declared sip group. Within a group the plain
    // values come first and the subgroups after them, each alphabetically, which puts
    // extension_group before sip.
    EXPECT_EQ(read_file(dir.file("config")),
              "Accounts:\n"
              "    alice@example.com:\n"
              "        display_name = Alice\n"
              "        enabled = true\n"
              "        from_a_newer_version = kept\n"
              "        extension_group:\n"
              "            x = 1\n"
              "\n"
              "        sip:\n"
              "            unknown_inside_a_group = \"kept too\"\n"
              "\n"
              "\n"
              "\n"
              "Elsewhere:\n"
              "    y = 2\n"
              "\n");
}

TEST_F(LoadedSettings, AnObjectStoredAsTextIsAnnouncedAndStartsNew) {
    // The id holds a string where a map of settings belongs, so there is nothing to load. The
    // object counts as new, and only the failure is announced, with no activation.
    start("Accounts:\n    alice@example.com = oops\n");
    auto account = TestAccount::create("alice@example.com");
    EXPECT_EQ(account->state(), SettingsObject::State::New);
    EXPECT_EQ(recorder->names(), std::vector<std::string>{CFGManagerLoadFailed});
}

TEST(SettingsRestart, ValuesEmptyListsAndNullSurviveARestart) {
    testing::TempDir dir;
    core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.path()));
    ConfigurationManager::instance().start();
    auto account = TestAccount::create("alice@example.com");
    // An empty list has to be stored explicitly, as transport_list = "". If it were left out, the
    // next load would bring back the default.
    account->sip.transport_list = std::vector<std::string>{};
    account->nat.stun_server_list = std::vector<datatypes::STUNServerAddress>{};
    // The port and transport differ from the 2855 and tls filled in for a bare host name, so the
    // check cannot pass on defaults alone.
    account->nat.msrp_relay = datatypes::MSRPRelayAddress("relay.example.com", 2856, "tcp");
    account->display_name = std::nullopt;
    // The comma could split the value into a list, and the quotes, backslash and hash test the
    // escaping. The printed result doubles the backslash; the value itself has just one.
    account->auth.password = std::string("p,a \"s\"\\s#");
    account->save();
    drain_file_io();
    EXPECT_NE(read_file(dir.file("config")).find("transport_list = \"\"\n"), std::string::npos);
    // The manager in this process still holds the values in memory, so reading them here would
    // prove nothing about the file.
    EXPECT_EQ(probe(dir.path(), "alice@example.com",
                    {"sip.transport_list", "nat.stun_server_list", "nat.msrp_relay", "display_name", "auth.password"}),
              "sip.transport_list = []\n"
              "nat.stun_server_list = []\n"
              "nat.msrp_relay = MSRPRelayAddress('relay.example.com', port=2856, transport='tcp')\n"
              "display_name = None\n"
              "auth.password = 'p,a \"s\"\\\\s#'\n");
}

}  // namespace
}  // namespace corvane::configuration
