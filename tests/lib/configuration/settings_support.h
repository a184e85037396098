// Test settings classes and helpers shared by the settings model tests and the restart probe.
#pragma once

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configuration/datatypes.h"
#include "configuration/object.h"
#include "configuration/settings.h"
#include "configuration/view.h"
#include "foundation/notification.h"
#include "threading/threadmanager.h"

namespace corvane::configuration::test {

using namespace datatypes;

// The string given to a Field is its one link to the setting of that name in group_class(), so a
// rename has to touch both places. The C++ type follows the declaration too: username starts as
// Value() with true as third argument and is read through std::optional, while password starts as
// "" and is a plain string.
class AuthGroup : public GroupView {
public:
    // A function-local static is built on the first call and shared by later ones, so the group
    // can be declared from another class's settings_class() without depending on initialisation
    // order between source files.
    static const GroupClassPtr& group_class() {
        static const GroupClassPtr c = GroupClass::make("AuthGroup", {
            {"username", Setting::make(Text::type(), Value(), true)},
            {"password", Setting::make(Text::type(), "")},
        });
        return c;
    }
    using GroupView::GroupView;
    Field<std::optional<std::string>> username{*this, "username"};
    Field<std::string> password{*this, "password"};
};

class NATGroup : public GroupView {
public:
    static const GroupClassPtr& group_class() {
        static const GroupClassPtr c = GroupClass::make("NATGroup", {
            {"stun_server_list", Setting::make(STUNServerAddressList::type(), Value(), true)},
            {"msrp_relay", Setting::make(MSRPRelayAddress::type(), Value(), true)},
        });
        return c;
    }
    using GroupView::GroupView;
    // The optional around the vector keeps "no value" apart from "a list with no servers in it".
    Field<std::optional<std::vector<STUNServerAddress>>> stun_server_list{*this, "stun_server_list"};
    Field<std::optional<MSRPRelayAddress>> msrp_relay{*this, "msrp_relay"};
};

class SIPGroup : public GroupView {
public:
    static const GroupClassPtr& group_class() {
        static const GroupClassPtr c = GroupClass::make("SIPGroup", {
            {"register", Setting::make(Boolean::type(), true)},
            {"register_interval", Setting::make(NonNegativeInteger::type(), 600)},
            {"outbound_proxy", Setting::make(SIPProxyAddress::type(), Value(), true)},
            {"transport_list", Setting::make(SIPTransportList::type(), Value(corvane::List{"tls", "tcp"}))},
        });
        return c;
    }
    using GroupView::GroupView;
    // The trailing underscore is there because register is a C++ keyword; the setting itself is
    // still called "register".
    Field<bool> register_{*this, "register"};
    Field<std::int64_t> register_interval{*this, "register_interval"};
    Field<std::optional<SIPProxyAddress>> outbound_proxy{*this, "outbound_proxy"};
    Field<std::vector<std::string>> transport_list{*this, "transport_list"};
};

// An account-like object: changeable SIP address ids under "Accounts".
class TestAccount final : public SettingsObject {
public:
    // The class object is allocated once and not deleted, so the reference stays valid even while
    // other statics are destroyed at exit.
    static SettingsObjectClass& settings_class() {
        static auto* c = new SettingsObjectClass("TestAccount", SettingsObjectID(SIPAddress::type()), "Accounts", {
            {"enabled", Setting::make(Boolean::type(), false)},
            {"display_name", Setting::make(Text::type(), Value(), true)},
            {"presence_note", RuntimeSetting::make(Text::type(), Value(), true)},
            {"auth", AuthGroup::group_class()},
            {"nat", NATGroup::group_class()},
            {"sip", SIPGroup::group_class()},
        });
        return *c;
    }
    // The constructor takes a ConstructionKey and not an id, so accounts are made through make().
    static std::shared_ptr<TestAccount> create(const std::string& id) { return make<TestAccount>(id); }
    explicit TestAccount(const ConstructionKey& key) : SettingsObject(key) {}

    Field<bool> enabled{*this, "enabled"};
    Field<std::optional<std::string>> display_name{*this, "display_name"};
    Field<std::optional<std::string>> presence_note{*this, "presence_note"};
    // A group is bound by name like a single field: "auth" must match the entry that
    // settings_class() declares with AuthGroup::group_class().
    AuthGroup auth{*this, "auth"};
    NATGroup nat{*this, "nat"};
    SIPGroup sip{*this, "sip"};
};

// A CFG notification as it was delivered.
struct Delivered {
    std::string name;
    ObjectRef sender;
    Value data;
    // Taken inside the handler, so it names the thread that delivered the notification and not the
    // one that reads the record.
    std::thread::id thread;
};

// Records every CFG notification, in delivery order.
class Recorder final : public foundation::IObserver {
public:
    // The observer is added without a name, and handle_notification() does the filtering. Start
    // the recorder before the action under test, since it holds just what is delivered after this
    // call.
    static std::shared_ptr<Recorder> start() {
        auto r = std::make_shared<Recorder>();
        foundation::NotificationCenter::instance().add_observer(std::static_pointer_cast<foundation::IObserver>(r));
        return r;
    }
    void handle_notification(const foundation::Notification& n) override {
        // rfind with position 0 is a prefix test: "CFGManagerLoadFailed" is kept,
        // "SIPEngineDidStart" is dropped.
        if (n.name.rfind("CFG", 0) != 0) return;
        // Notifications can be delivered on another thread while the test reads the list, so each
        // access to seen_ holds this mutex.
        std::lock_guard lock(mutex_);
        seen_.push_back(Delivered{n.name, n.sender, n.data, std::this_thread::get_id()});
    }
    std::vector<Delivered> take() {
        std::lock_guard lock(mutex_);
        // Copying out and emptying happen under one lock, so no notification is lost or handed out
        // twice between two calls. names() leaves the list as it is.
        return std::exchange(seen_, {});
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& d : seen_) out.push_back(d.name);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Delivered> seen_;
};

// Runs the function on the "file-io" thread and waits for it, passing its error on.
inline void on_file_io(const std::function<void()>& f) {
    std::promise<void> done;
    // The job captures f and done by reference. That holds because get() below keeps this frame
    // alive until the job has set the promise.
    threading::schedule_in_thread("file-io", [&] {
        try {
            f();
            done.set_value();
        } catch (...) {
            // The error goes into the promise instead of escaping on the "file-io" thread, and
            // get() throws it again in the caller.
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

// Waits until every call queued on "file-io" so far has run.
inline void drain_file_io() {
    on_file_io([] {});
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, the same as an empty file.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

#ifdef SETTINGS_PROBE
// What a fresh process loads from the data directory: one line per path of the object
// ("CorvaneSettings" or the id of a TestAccount), as the probe prints them.
inline std::string probe(const std::string& dir, const std::string& object, const std::vector<std::string>& paths) {
    // SETTINGS_PROBE is the path of the probe program, defined by the build. The arguments follow
    // in the order the probe expects: directory, object, then the paths.
    std::string command = std::string(SETTINGS_PROBE) + " '" + dir + "' '" + object + "'";
    for (auto& p : paths) command += " '" + p + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    // fgets returns at most 511 characters at a time; a longer line arrives in pieces that the
    // loop joins again.
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    // pclose waits for the probe to exit. Its status is dropped, as an exception caught in the
    // probe shows up in the text as an "error: " line.
    if (pipe) ::pclose(pipe);
    return out;
}
#endif

}  // namespace corvane::configuration::test
