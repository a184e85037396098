/*
 * Tests collections of settings items held by a settings object, using real file storage in a
 * temporary directory. The fixture writes a starting config, starts the configuration manager and
 * records its notifications; the tests then change a contact's URI collection, save, and compare
 * the reported changes and the exact file text. A small contact class with a URI list stands in
 * for application settings, together with a hook that keeps the list's default consistent. Item
 * ids are claimed by live objects, so how long an item lives matters in several tests.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "configuration/notifications.h"
#include "configuration/object.h"
#include "core/application.h"
#include "settings_support.h"
#include "storage.h"
#include "support/testing.h"

namespace corvane::configuration {
namespace {

using namespace datatypes;
using test::drain_file_io;
using test::Recorder;
using test::read_file;

// A URI of a contact, with an id unique among all live URIs.
class TestURI final : public SettingsItem {
public:
    static SettingsClass& settings_class() {
        // Built on the first call and never deleted, so the reference stays valid even during the
        // destruction of static objects.
        static auto* c = new SettingsClass("TestURI", {
            {"uri", Setting::make(Text::type(), "")},
            {"type", Setting::make(Text::type(), Value(), true)},
        });
        return *c;
    }
    // All TestURI objects share this one declaration, whereas OtherItem makes a new one for each
    // object.
    static const IDDeclarationPtr& ids() {
        static const IDDeclarationPtr d = SettingsObjectImmutableID(Text::type());
        return d;
    }
    explicit TestURI(const std::string& id) : SettingsItem(settings_class(), ids(), id) {}
};

// Has no settings of its own; it is here to be refused by a collection of TestURI.
class OtherItem final : public SettingsItem {
public:
    static SettingsClass& settings_class() {
        static auto* c = new SettingsClass("OtherItem", GroupClass::Entries{});
        return *c;
    }
    explicit OtherItem(const std::string& id) : SettingsItem(settings_class(), SettingsObjectImmutableID(Text::type()), id) {}
};

// Forgets the default URI when it is removed, as a contact's URI list does.
class ForgetDefault final : public ItemManagement {
public:
    // Clears the default only when it names the item being removed: with u1 as default, removing
    // u2 changes nothing.
    void remove_item(SettingsItem& item, ItemCollection& collection) const override {
        if (collection.read("default") == Value(item.id())) collection.assign("default", Value());
    }
    // Keeps the default if one of the new items has its id and clears it otherwise. An empty list
    // never enters the loop, so it always clears.
    void set_items(const std::vector<std::shared_ptr<SettingsItem>>& items, ItemCollection& collection) const override {
        Value current = collection.read("default");
        for (auto& item : items) {
            if (Value(item->id()) == current) return;
        }
        collection.assign("default", Value());
    }
};

class TestContact final : public SettingsObject {
public:
    // The "default" setting sits in the same group as the items, which are keyed by id. That is
    // why no item may use "default" as its id.
    static SettingsObjectClass& settings_class() {
        static auto* c = new SettingsObjectClass("TestContact", SettingsObjectImmutableID(Text::type()), "Contacts", {
            {"name", Setting::make(Text::type(), "")},
            {"uris", GroupClass::collection("TestURIList", std::make_shared<ItemTypeOf<TestURI>>(),
                                            std::make_shared<ForgetDefault>(), {
                                                {"default", Setting::make(Text::type(), Value(), true)},
                                            })},
        });
        return *c;
    }
    static std::shared_ptr<TestContact> create(const std::string& id) { return make<TestContact>(id); }
    explicit TestContact(const ConstructionKey& key) : SettingsObject(key) {}
    ItemCollection& uris() const { return collection("uris"); }
};

// Constructing the item claims its id, so a second call with the same id throws while the first
// item is still alive.
std::shared_ptr<TestURI> uri(const std::string& id, const std::string& text) {
    auto u = std::make_shared<TestURI>(id);
    u->assign("uri", Value(text));
    return u;
}

// Sorts the ids so that the checks do not depend on the order in which a change report lists its
// items.
std::vector<std::string> ids_of(const List& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.as<SettingsItem*>()->id());
    std::sort(out.begin(), out.end());
    return out;
}


class Collections : public ::testing::Test {
protected:
    void start(const std::string& config = "") {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the manager starts. Without a config no file is created.
        if (!config.empty()) std::ofstream(dir.file("config")) << config;
        core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.path()));
        ConfigurationManager::instance().start();
        // Started last, so that notifications sent while the manager starts are not recorded.
        recorder = Recorder::start();
    }
    // Saves the object and returns the changes announced for it, or an empty map if there was no
    // change notification. File work is drained first, so the config file can be read right
    // afterwards. The first matching notification is taken without a check of its sender.
    Map saved(const std::shared_ptr<SettingsObject>& object) {
        object->save();
        drain_file_io();
        for (auto& d : recorder->take()) {
            if (d.name == CFGSettingsObjectDidChange) return d.data.as<foundation::NotificationData*>()->get<Map>("modified");
        }
        return {};
    }
    testing::TempDir dir;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(Collections, HoldItemsByIdInIdOrder) {
    start();
    auto contact = TestContact::create("c1");
    ItemCollection& uris = contact->uris();
    // Added out of order on purpose, so that sorted ids cannot come from insertion order.
    uris.add(uri("u2", "sip:b@example.com"));
    uris.add(uri("u1", "sip:a@example.com"));
    uris.add(uri("u3", "sip:c@example.com"));
    EXPECT_EQ(uris.ids(), (std::vector<std::string>{"u1", "u2", "u3"}));
    EXPECT_EQ(uris.size(), 3u);
    EXPECT_TRUE(uris.contains("u2"));
    EXPECT_EQ(uris.at("u1")->read("uri"), Value("sip:a@example.com"));
    EXPECT_EQ(uris.get("nope"), nullptr);
    EXPECT_THROW(uris.at("nope"), KeyError);
    std::vector<std::string> reversed;
    for (auto& item : uris.reversed_items()) reversed.push_back(item->id());
    EXPECT_EQ(reversed, (std::vector<std::string>{"u3", "u2", "u1"}));
    uris.remove(*uris.at("u2"));
    // The temporary holds the id u9 only until the end of this statement.
    uris.remove(TestURI("u9"));  // not present: ignored
    EXPECT_EQ(uris.ids(), (std::vector<std::string>{"u1", "u3"}));
}

TEST_F(Collections, RefuseItemsOfAnotherTypeAndIdsOfStaticSettings) {
    start();
    auto contact = TestContact::create("c1");
    try {
        contact->uris().add(std::make_shared<OtherItem>("x"));
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "item must be an instances of TestURI");
    }
    try {
        contact->uris().add(uri("default", "sip:x@example.com"));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "item IDs cannot overlap with static setting names");
    }
    auto a = uri("a", "x");
    try {
        // The first item is valid and the second is not; the size check below shows that the valid
        // one was not added either.
        contact->uris().set_items({a, std::make_shared<OtherItem>("b")});
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "items must be instances of TestURI");
    }
    EXPECT_EQ(contact->uris().size(), 0u);
    try {
        // The local variable a still holds the id, even though the collection refused the list it
        // was in.
        TestURI twin("a");
        FAIL() << "ids are unique among live URIs";
    } catch (const DuplicateIDError& e) {
        EXPECT_STREQ(e.what(), "SettingsObject ID already used by another TestURI");
    }
}

TEST_F(Collections, ReportAddedRemovedAndModifiedItems) {
    start();
    auto contact = TestContact::create("c1");
    contact->uris().add(uri("u1", "sip:a@example.com"));
    contact->uris().add(uri("u2", "sip:b@example.com"));
    contact->uris().assign("default", Value("u1"));
    Map first = saved(contact);
    EXPECT_TRUE(first.empty()) << "the first save announces creation, not changes";
    // Each group ends with a blank line, so the four at the end close u2, uris, c1 and Contacts.
    // Settings never assigned, such as name and type, are not written.
    EXPECT_EQ(read_file(dir.file("config")),
              "Contacts:\n"
              "    c1:\n"
              "        uris:\n"
              "            default = u1\n"
              "            u1:\n"
              "                uri = \"sip:a@example.com\"\n"
              "\n"
              "            u2:\n"
              "                uri = \"sip:b@example.com\"\n"
              "\n\n\n\n");

    contact->uris().at("u2")->assign("type", Value("work"));
    // Removing the default item runs the hook, so this one call yields two changes: u1 in the
    // list's removed items and a cleared uris.default.
    contact->uris().remove(*contact->uris().at("u1"));
    contact->uris().add(uri("u3", "sip:c@example.com"));
    Map modified = saved(contact);
    // A setting of the collection is reported under its dotted path, while all changes to items
    // share the single "uris" entry.
    EXPECT_EQ(modified.keys(), (std::vector<std::string>{"uris.default", "uris"}));
    EXPECT_EQ(modified.find("uris.default")->repr(), "ModifiedValue(old='u1', new=None)") << "the hook forgot the default";
    auto* list = modified.find("uris")->as<ModifiedList*>();
    EXPECT_EQ(ids_of(list->added()), std::vector<std::string>{"u3"});
    EXPECT_EQ(ids_of(list->removed()), std::vector<std::string>{"u1"});
    EXPECT_EQ(list->modified().keys(), std::vector<std::string>{"u2"});
    EXPECT_EQ(list->modified().find("u2")->repr(), "{'type': ModifiedValue(old=None, new='work')}");
    // The cleared default stays as an entry without a value, unlike the type of u3, which was
    // never set and does not appear.
    EXPECT_EQ(read_file(dir.file("config")),
              "Contacts:\n"
              "    c1:\n"
              "        uris:\n"
              "            default =\n"
              "            u2:\n"
              "                type = work\n"
              "                uri = \"sip:b@example.com\"\n"
              "\n"
              "            u3:\n"
              "                uri = \"sip:c@example.com\"\n"
              "\n\n\n\n");
    EXPECT_TRUE(saved(contact).empty()) << "nothing changed since the last report";

    contact->uris().set_items({});
    modified = saved(contact);
    EXPECT_EQ(ids_of(modified.find("uris")->as<ModifiedList*>()->removed()), (std::vector<std::string>{"u2", "u3"}));
    EXPECT_EQ(read_file(dir.file("config")), "Contacts:\n    c1:\n        uris:\n            default =\n\n\n\n");
}

TEST_F(Collections, LoadItemsFromTheStoredTreeAndAnnounceBadOnes) {
    start("Contacts:\n"
          "    c1:\n"
          "        uris:\n"
          "            default = u2\n"
          "            u1:\n"
          "                uri = sip:a\n"
          "            u2:\n"
          "                uri = sip:b\n"
          "                type = home\n"
          "    c2:\n"
          "        uris:\n"
          "            u1:\n"
          "                uri = sip:again\n"
          "            u4 = \"not a map\"\n");
    // Must come before c2 and stay alive: its item u1 is what makes the u1 stored under c2 a
    // duplicate.
    auto c1 = TestContact::create("c1");
    EXPECT_EQ(c1->uris().ids(), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(c1->uris().read("default"), Value("u2"));
    EXPECT_EQ(c1->uris().at("u2")->read("type"), Value("home"));
    // Drops what loading c1 announced, so that the failures collected next belong to c2.
    recorder->take();

    auto c2 = TestContact::create("c2");
    std::vector<std::string> failed;
    for (auto& d : recorder->take()) {
        if (d.name == CFGManagerLoadFailed) failed.push_back(d.data.as<foundation::NotificationData*>()->get<std::string>("attribute"));
    }
    EXPECT_EQ(failed, (std::vector<std::string>{"u1", "u4"})) << "a taken id and a value that is no item";
    EXPECT_TRUE(c2->uris().ids().empty());
    EXPECT_TRUE(saved(c1).empty()) << "loaded items are not reported as added";

    // Changes an unrelated setting to have c2 written again, which would lose the refused entries
    // if saving wrote only the loaded items.
    c2->assign("name", Value("Second"));
    saved(c2);
    std::string text = read_file(dir.file("config"));
    EXPECT_NE(text.find("    c2:\n"
                        "        name = Second\n"
                        "        uris:\n"
                        "            u4 = \"not a map\"\n"
                        "            u1:\n"
                        "                uri = \"sip:again\"\n"),
              std::string::npos)
        << "items refused at loading stay as the file had them\n" << text;
}

}  // namespace
}  // namespace corvane::configuration
