// The engine: the one thread that owns the user agent, polls it and posts its events.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ua.h"
#include "foundation/notification.h"
#include "foundation/singleton.h"

namespace corvane::core {

class Engine final : public Object, public Singleton<Engine> {
public:
    static Engine& instance() { return Singleton::instance(); }

    // SIPCoreError "Worker thread was already started once" on a second start.
    void start(const Map& options = {});
    // Returns at once; the thread ends after the poll under way.
    void stop();
    // Waits at most `timeout` seconds for the thread to end; true when it ended.
    bool join(double timeout);
    bool is_running() const;

    // The user agent's attributes; AttributeError "'Engine' object has no attribute
    // '%s'" before the user agent exists and after it ended.
    Value get_attribute(const std::string& name) const;
    void set_attribute(const std::string& name, const Value& value);
    bool has_attribute(const std::string& name) const;
    // The engine's own names and the user agent's, sorted, less "poll".
    std::vector<std::string> attribute_names() const;

    std::optional<int> udp_port() const { return port("udp_port"); }
    std::optional<int> tcp_port() const { return port("tcp_port"); }
    std::optional<int> tls_port() const { return port("tls_port"); }
    std::string user_agent() const { return get_attribute("user_agent").as_string(); }

    // The user agent's operations; SIPCoreError when it is not running.
    void set_udp_port(std::optional<int> port);
    void set_tcp_port(std::optional<int> port);
    void set_tls_options(std::optional<int> port, bool verify_server, std::optional<std::string> ca_file,
                         std::optional<std::string> cert_file, std::optional<std::string> privkey_file);
    void set_nameservers(const std::vector<std::string>& nameservers);
    // Rescans the sound devices; AudioDevicesDidChange follows when the list changed.
    void refresh_sound_devices();
    // resolution (width, height), frames per second, Mbit/s or none for automatic.
    void set_video_options(std::pair<int, int> resolution, double framerate, std::optional<double> max_bitrate);
    // profile "baseline", "main" or "high"; level as "3.1".
    void set_h264_options(const std::string& profile, const std::string& level);
    // The device lists, through the user agent.
    std::vector<std::string> input_devices() const { return names("input_devices"); }
    std::vector<std::string> output_devices() const { return names("output_devices"); }
    std::vector<std::string> video_devices() const { return names("video_devices"); }

    std::string repr() const override { return "Engine()"; }

private:
    friend class Singleton<Engine>;
    Engine();
    void run();
    void handle_event(const std::string& name, Map fields);
    std::optional<int> port(const char* name) const;
    std::vector<std::string> names(const char* attribute) const {
        std::vector<std::string> out;
        Value list = get_attribute(attribute);  // held: the loop reads into it
        for (const auto& v : list.as_list()) out.push_back(v.as_string());
        return out;
    }
    template <class F>
    auto with_ua(F&& f) const;

    mutable std::recursive_mutex lock_;
    bool started_ = false;
    bool stopping_ = false;
    Map options_;
    std::shared_ptr<SIPUA> ua_;
    std::thread thread_;
    std::mutex done_lock_;
    std::condition_variable done_;
    bool ended_ = false;
};

}  // namespace corvane::core
