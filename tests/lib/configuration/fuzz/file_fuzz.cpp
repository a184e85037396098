// Fuzz entry point of the configuration file: whatever the reader accepts, the writer must
// write back into a file that reads as the same tree; and any text the writer accepts as a
// name or a value must read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "configuration/backend/file.h"

using corvane::configuration::ConfigMap;
using corvane::configuration::ConfigValue;
using corvane::configuration::FileBackend;
using corvane::configuration::FileBuilderError;
using corvane::configuration::maps_equal;

namespace {

[[noreturn]] void changed(const std::string& written) {
    std::fprintf(stderr, "round trip changed the tree:\n%s\n", written.c_str());
    std::abort();
}

void reader_round_trip(std::string_view text) {
    ConfigMap tree;
    try {
        tree = FileBackend::parse(text);
    } catch (const corvane::configuration::FileParserError&) {
        return;
    } catch (const corvane::configuration::UnicodeDecodeError&) {
        return;
    }
    std::string written;
    try {
        written = FileBackend::build(tree);
    } catch (const FileBuilderError&) {
        return;  // a quoted empty name: the writer refuses what the reader would refuse
    }
    ConfigMap again = FileBackend::parse(written);
    if (!maps_equal(tree, again) || FileBackend::build(again) != written) changed(written);
}

// The input split at its first NUL into a name and a value, stored as a setting, a list
// item and a group name.
void writer_round_trip(std::string_view text) {
    std::size_t cut = text.find('\0');
    std::string name(text.substr(0, cut));
    std::string value(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
    ConfigMap tree{{name, ConfigValue(value)},
                   {name + "-list", ConfigValue(std::vector<std::string>{value, name})},
                   {name + "-group", ConfigValue(ConfigMap{{value.empty() ? "x" : value, ConfigValue()}})}};
    std::string written;
    try {
        written = FileBackend::build(tree);
    } catch (const FileBuilderError&) {
        return;  // text that is not UTF-8, or an empty name
    }
    if (!maps_equal(FileBackend::parse(written), tree)) changed(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    reader_round_trip(text);
    writer_round_trip(text);
    return 0;
}
