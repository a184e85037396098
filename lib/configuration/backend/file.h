// The configuration file: an indented text tree of groups and settings.
//
//   CorvaneSettings:
//       user_agent = "corvane 5.3.0"
//       sip:
//           transport_list = tls, tcp, udp
//
// A line "name:" opens a group that holds every following line indented more than it;
// "name = value" is a setting whose value is a string, a list ("a, b" or "a,") or, with
// nothing after "=", null. Quotes, backslash escapes and "#" comments are as the reader
// below takes them.
#pragma once

#include <string>
#include <string_view>

#include "configuration/backend/backend.h"

namespace corvane::configuration {

class FileBackend final : public IConfigurationBackend {
public:
    // ValueError "unknown encoding: %s" for an encoding other than UTF-8, ASCII or Latin-1.
    explicit FileBackend(std::string filename, std::string encoding = "utf-8");

    const std::string& filename() const { return filename_; }
    const std::string& encoding() const { return encoding_; }

    // The file's tree; an empty tree when the file does not exist. ConfigurationBackendError
    // when it cannot be read, FileParserError naming the first bad line, UnicodeDecodeError
    // for a line that does not decode.
    ConfigMap load() override;
    // Rewrites the file whole, 0600, through a temporary file renamed over it.
    // FileBuilderError (before any file is touched) for a tree the file cannot hold;
    // ConfigurationBackendError when writing fails, the old file then staying whole.
    void save(const ConfigMap& tree) override;

    // The reader and the writer on their own.
    static ConfigMap parse(std::string_view content, std::string_view encoding = "utf-8");
    static std::string build(const ConfigMap& tree, std::string_view encoding = "utf-8");

private:
    std::string filename_;
    std::string encoding_;
};

}  // namespace corvane::configuration
