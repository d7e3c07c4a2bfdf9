// Runs a fuzz target's entry point once on each file given (directories: every file in them),
// without libFuzzer, so saved crashes and the seed corpus replay with any compiler.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

static void run_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-size heap copy, so the sanitizer sees any read past the end.
    auto* buf = new std::uint8_t[bytes.size() ? bytes.size() : 1];
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), buf);
    LLVMFuzzerTestOneInput(buf, bytes.size());
    delete[] buf;
}

int main(int argc, char** argv) {
    std::size_t n = 0;
    for (int a = 1; a < argc; ++a) {
        const fs::path p(argv[a]);
        if (fs::is_directory(p)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) run_file(f), ++n;
        } else if (fs::exists(p)) {
            run_file(p), ++n;
        } else {
            std::fprintf(stderr, "replay: no such file: %s\n", argv[a]);
            return 2;
        }
    }
    std::printf("replayed %zu inputs\n", n);
    return 0;
}
