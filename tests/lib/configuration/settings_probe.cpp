// A fresh process that starts the settings from a data directory and prints what it loaded:
//   settings_probe DIR OBJECT PATH...
// OBJECT is "CorvaneSettings" or the id of a TestAccount. Each PATH prints one line
// "PATH = <text representation of the value>". Load failures print "failed ATTRIBUTE: ERROR".
#include <cstdio>

#include "configuration/notifications.h"
#include "core/application.h"
#include "settings_support.h"
#include "storage.h"

using namespace corvane;
using namespace corvane::configuration;

namespace {
class LoadFailures final : public foundation::IObserver {
public:
    void handle_notification(const foundation::Notification& n) override {
        std::printf("failed %s: %s\n", n.get<std::string>("attribute").c_str(),
                    exception_message(n.get<std::exception_ptr>("error")).c_str());
    }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR OBJECT PATH...\n", argv[0]);
        return 2;
    }
    try {
        auto failures = std::make_shared<LoadFailures>();
        foundation::NotificationCenter::instance().add_observer(std::static_pointer_cast<foundation::IObserver>(failures),
                                                                 CFGManagerLoadFailed);
        core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(argv[1]));
        ConfigurationManager::instance().start();
        std::shared_ptr<SettingsState> object;
        if (std::string(argv[2]) == "CorvaneSettings") object = CorvaneSettings::instance();
        else object = test::TestAccount::create(argv[2]);
        for (int i = 3; i < argc; ++i) std::printf("%s = %s\n", argv[i], object->get(argv[i]).repr().c_str());
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    std::_Exit(0);
}
