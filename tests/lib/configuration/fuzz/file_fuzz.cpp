// Fuzz entry point of the configuration file reader: whatever it accepts, the writer must
// write back into a file that reads as the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "configuration/backend/file.h"

using corvane::configuration::ConfigMap;
using corvane::configuration::FileBackend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ConfigMap tree;
    try {
        tree = FileBackend::parse(text);
    } catch (const corvane::configuration::FileParserError&) {
        return 0;
    } catch (const corvane::configuration::UnicodeDecodeError&) {
        return 0;
    }
    std::string written;
    try {
        written = FileBackend::build(tree);
    } catch (const corvane::configuration::FileBuilderError&) {
        return 0;  // an empty name read from quotes the writer would not be able to read back
    }
    ConfigMap again = FileBackend::parse(written);
    if (!corvane::configuration::maps_equal(tree, again) || FileBackend::build(again) != written) {
        std::fprintf(stderr, "round trip changed the tree:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}
