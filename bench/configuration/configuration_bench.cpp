// Load and save of a configuration with 50 accounts and 5,000 address book entries: the file
// alone, the settings objects made from it, and one saved change.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "configuration/backend/file.h"
#include "configuration/datatypes.h"
#include "configuration/object.h"
#include "core/application.h"
#include "storage.h"
#include "threading/threadmanager.h"

using namespace corvane;
using namespace corvane::configuration;
using namespace corvane::configuration::datatypes;

namespace {

constexpr int kAccounts = 50;
constexpr int kContacts = 5000;

// Shortens the nested schema literals below; each call builds a new group, so no two places share
// one.
GroupClassPtr group_of(const char* name, GroupClass::Entries entries) { return GroupClass::make(name, entries); }

// The account schema's shape: its groups and the kinds of their settings.
class BenchAccount final : public SettingsObject {
public:
    // The class object is built on the first call and never deleted, so the returned reference
    // holds for the rest of the process. In the list, a setting whose default is an empty Value()
    // also passes true as its third argument, as "display_name" does; one with a real default,
    // such as "enabled", passes only that.
    static SettingsObjectClass& settings_class() {
        static auto* c = new SettingsObjectClass("Account", SettingsObjectID(SIPAddress::type()), "Accounts", {
            {"enabled", Setting::make(Boolean::type(), false)},
            {"display_name", Setting::make(Text::type(), Value(), true)},
            {"auth", group_of("AuthSettings", {
                {"username", Setting::make(Text::type(), Value(), true)},
                {"password", Setting::make(Text::type(), "")},
            })},
            {"sip", group_of("SIPSettings", {
                {"always_use_my_proxy", Setting::make(Boolean::type(), true)},
                {"outbound_proxy", Setting::make(SIPProxyAddress::type(), Value(), true)},
                {"register", Setting::make(Boolean::type(), true)},
                {"register_interval", Setting::make(NonNegativeInteger::type(), 600)},
                {"subscribe_interval", Setting::make(NonNegativeInteger::type(), 600)},
                {"publish_interval", Setting::make(NonNegativeInteger::type(), 600)},
                {"tls_name", Setting::make(Text::type(), Value(), true)},
            })},
            {"rtp", group_of("RTPSettings", {
                {"audio_codec_list", Setting::make(AudioCodecList::type(), Value(), true)},
                {"video_codec_list", Setting::make(VideoCodecList::type(), Value(), true)},
                {"encryption", group_of("SRTPEncryptionSettings", {
                    {"enabled", Setting::make(Boolean::type(), true)},
                    {"key_negotiation", Setting::make(SRTPKeyNegotiation::type(), "opportunistic")},
                })},
            })},
            {"nat_traversal", group_of("NATTraversalSettings", {
                {"use_ice", Setting::make(Boolean::type(), false)},
                {"stun_server_list", Setting::make(STUNServerAddressList::type(), Value(), true)},
                {"msrp_relay", Setting::make(MSRPRelayAddress::type(), Value(), true)},
            })},
            {"msrp", group_of("MSRPSettings", {
                {"transport", Setting::make(MSRPTransport::type(), "tls")},
                {"connection_model", Setting::make(MSRPConnectionModel::type(), "relay")},
            })},
            {"xcap", group_of("XCAPSettings", {
                {"enabled", Setting::make(Boolean::type(), false)},
                {"discovered", Setting::make(Boolean::type(), false)},
                {"xcap_root", Setting::make(XCAPRoot::type(), Value(), true)},
            })},
        });
        return *c;
    }
    explicit BenchAccount(const ConstructionKey& key) : SettingsObject(key) {}
};

// The item type of the "uris" collection in BenchContact. It is built from an id alone, for
// example "uri7a", and takes its settings and its id declaration from the two statics.
class BenchURI final : public SettingsItem {
public:
    static SettingsClass& settings_class() {
        static auto* c = new SettingsClass("ContactURI", {
            {"uri", Setting::make(Text::type(), "")},
            {"type", Setting::make(Text::type(), Value(), true)},
        });
        return *c;
    }
    // One declaration is built on the first call and handed out by reference, so the constructor
    // does not build a new one for each URI.
    static const IDDeclarationPtr& ids() {
        static const IDDeclarationPtr d = SettingsObjectImmutableID(Text::type());
        return d;
    }
    explicit BenchURI(const std::string& id) : SettingsItem(settings_class(), ids(), id) {}
};

// The address book contact's shape, kept as a settings object under "Addressbook".
class BenchContact final : public SettingsObject {
public:
    static SettingsObjectClass& settings_class() {
        // "dialog" and "presence" have the same two settings and differ only in the group's name,
        // so both are built here.
        auto policy = [](const char* name) {
            return group_of(name, {
                {"policy", Setting::make(Text::type(), "default")},
                {"subscribe", Setting::make(Boolean::type(), false)},
            });
        };
        // Where the account class passes "Accounts", this one passes nullopt: a contact's place in
        // the tree is given by key() below.
        static auto* c = new SettingsObjectClass("Contact", SettingsObjectImmutableID(Text::type()), std::nullopt, {
            {"name", Setting::make(Text::type(), "")},
            {"preferred_media", Setting::make(Text::type(), "audio")},
            {"uris", GroupClass::collection("ContactURIList", std::make_shared<ItemTypeOf<BenchURI>>(), nullptr, {
                {"default", Setting::make(Text::type(), Value(), true)},
            })},
            {"dialog", policy("DialogSettings")},
            {"presence", policy("PresenceSettings")},
        });
        return *c;
    }
    explicit BenchContact(const ConstructionKey& key) : SettingsObject(key) {}
    // The path has to match the one make_tree() fills and BM_LoadObjects lists. The contact with
    // id "id7" is found at Addressbook, Contacts, id7.
    Key key() const override { return {"Addressbook", "Contacts", PersistentKey(id())}; }
    // The id is declared immutable, so a contact has no earlier path that differs from its present
    // one.
    Key old_key() const override { return key(); }
};

// Wraps a braced list as a ConfigValue, which lets make_tree() nest maps inside maps as plain
// literals.
ConfigValue map(std::initializer_list<ConfigMap::value_type> entries) { return ConfigValue(ConfigMap(entries)); }

ConfigMap make_tree() {
    ConfigMap accounts;
    for (int i = 0; i < kAccounts; ++i) {
        std::string id = "user" + std::to_string(i) + "@example.com";
        accounts.insert_or_assign(id, map({
            {"enabled", "true"},
            {"display_name", "User Number " + std::to_string(i)},
            {"auth", map({{"username", "user" + std::to_string(i)}, {"password", "secret, with \"quotes\""}})},
            {"sip", map({{"outbound_proxy", "proxy.example.com:5061;transport=tls"}, {"register_interval", "300"}})},
            {"rtp", map({{"audio_codec_list", std::vector<std::string>{"opus", "PCMU"}},
                         {"encryption", map({{"key_negotiation", "zrtp"}})}})},
            {"nat_traversal", map({{"use_ice", "true"}, {"stun_server_list", std::vector<std::string>{"stun.example.com:3478"}}})},
            {"xcap", map({{"enabled", "true"}, {"xcap_root", "https://xcap.example.com/xcap-root"}})},
        }));
    }
    ConfigMap contacts;
    for (int i = 0; i < kContacts; ++i) {
        std::string n = std::to_string(i);
        // For i = 7 the entry "id7" has a "uris" map in which "default" names "uri7a" and stands
        // beside the two items, "uri7a" and "uri7b". The second item has no "type". Two items for
        // each contact make 10,000 URIs in the tree.
        contacts.insert_or_assign("id" + n, map({
            {"name", "Contact " + n},
            {"uris", map({{"default", "uri" + n + "a"},
                          {"uri" + n + "a", map({{"uri", "sip:contact" + n + "@example.com"}, {"type", "work"}})},
                          {"uri" + n + "b", map({{"uri", "tel:+3120555" + n}})}})},
            {"presence", map({{"policy", "allow"}, {"subscribe", "true"}})},
            {"dialog", map({{"policy", "allow"}})},
        }));
    }
    // Contacts sit one level deeper than accounts, under "Addressbook" and then "Contacts", which
    // is the path BenchContact::key() returns.
    return ConfigMap{{"Accounts", ConfigValue(std::move(accounts))},
                     {"Addressbook", map({{"Contacts", ConfigValue(std::move(contacts))}})},
                     {"CorvaneSettings", map({{"sip", map({{"tcp_port", "5060"}})}})}};
}

// The lambda runs once, on the first call, so every caller gets the same directory. mkdtemp
// creates it and writes the unique name over the X characters in place, which is why it is given
// the string's own writable buffer.
std::string data_directory() {
    static std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvex-bench-XXXXXX").string();
        return std::string(::mkdtemp(pattern.data()));
    }();
    return dir;
}

// Queues a task behind the work already given to "file-io" and blocks until that task has run.
// This relies on the thread taking its tasks in the order they were posted. The promise is
// captured by reference from this stack frame, so the function has to wait for the task before it
// returns.
void wait_for_file_io() {
    std::promise<void> done;
    threading::schedule_in_thread("file-io", [&] { done.set_value(); });
    done.get_future().get();
}

// What the configuration manager's start does: read and parse the whole file.
void BM_FileLoad(benchmark::State& state) {
    // Reads the file main() wrote before the benchmarks started.
    FileBackend backend(data_directory() + "/config");
    for (auto _ : state) benchmark::DoNotOptimize(backend.load());
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(data_directory() + "/config"));
}

// What every write of the configuration does: build the text, write it to a temporary file,
// flush it to the disk and rename it over the file.
void BM_FileSave(benchmark::State& state) {
    // Saves beside "config" and not over it, so the file the configuration manager works with
    // stays as it was.
    FileBackend backend(data_directory() + "/bench-save");
    // Built outside the loop, so only the save is timed.
    ConfigMap tree = make_tree();
    for (auto _ : state) backend.save(tree);
}

// What the application does at start with the loaded tree: every account and contact object.
void BM_LoadObjects(benchmark::State& state) {
    auto& manager = ConfigurationManager::instance();
    for (auto _ : state) {
        std::vector<std::shared_ptr<SettingsObject>> objects;
        // Room for all 5,050 pointers at once, so growth of the vector is not part of the measured
        // time.
        objects.reserve(kAccounts + kContacts);
        for (auto& id : manager.get_names({"Accounts"})) objects.push_back(SettingsObject::make<BenchAccount>(id));
        for (auto& id : manager.get_names({"Addressbook", "Contacts"})) objects.push_back(SettingsObject::make<BenchContact>(id));
        benchmark::DoNotOptimize(objects.data());
        state.PauseTiming();  // an application makes them once and keeps them
        // Releases the objects while the clock is stopped; left to the end of the vector's scope,
        // their destruction would be timed.
        objects.clear();
        state.ResumeTiming();
    }
}

// One changed setting saved: the tree updated and the whole file written on "file-io".
void BM_SaveOneChange(benchmark::State& state) {
    auto account = SettingsObject::make<BenchAccount>("user0@example.com");
    bool flag = false;
    for (auto _ : state) {
        // Flips on each pass, true, false, true, so consecutive saves carry different values.
        flag = !flag;
        account->set("nat_traversal.use_ice", Value(flag));
        account->save();
        // The file is written on another thread. Without this wait a pass would time little more
        // than handing the work over, and writes could pile up.
        wait_for_file_io();
    }
}

// By default the library runs benchmarks in the order they are registered, so the file is loaded
// here before BM_SaveOneChange rewrites it.
BENCHMARK(BM_FileLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOneChange)->Unit(benchmark::kMillisecond);

}  // namespace

// The order of the steps matters: the file has to be on disk and the storage set before the
// manager starts, and the manager has to be started before BM_LoadObjects and BM_SaveOneChange use
// it.
int main(int argc, char** argv) {
    // Iterations make and free the whole object set; keep the freed memory in the process so
    // that each iteration does not page it in afresh, as an application that loads once never does.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    FileBackend(data_directory() + "/config").save(make_tree());
    core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(data_directory()));
    ConfigurationManager::instance().start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Has to come before _Exit, which ends the process without running static destructors or exit
    // handlers.
    std::filesystem::remove_all(data_directory());
    std::_Exit(0);
}
