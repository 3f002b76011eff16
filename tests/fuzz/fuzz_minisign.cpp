// Minisign public keys and signatures: the first line of the input is the
// key, the rest the .minisig text, checked against a fixed file. Nothing may
// crash.
#include "updater/minisign.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// The signed file of the seed corpus.
constexpr std::string_view kFile = "release archive\n";

const fs::path& signed_file() {
    static const fs::path p = [] {
        fs::path f = fs::temp_directory_path() / ("fuzz-minisign-" + std::to_string(::getpid()));
        std::ofstream(f, std::ios::binary) << kFile;
        return f;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto nl = text.find('\n');
    const std::string_view key = text.substr(0, nl);
    const std::string_view signature = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    (void)sealdesk::updater::verify_minisign(signed_file(), signature, key);
    return 0;
}
