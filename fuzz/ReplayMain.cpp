// Runs a fuzz target's entry point once per input file, so that the corpus
// and the saved crashes replay as plain tests in builds without libFuzzer
// (gcc, and the sanitizer builds made with it).
//
// Arguments are files or directories; a directory stands for the files
// directly inside it, in name order, skipping dot files (.keep holds an
// otherwise empty folder in the repository). A target signals a fault by
// aborting, exactly as under libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace
{

bool isDirectory(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False when the directory cannot be listed.
bool listDirectory(const std::string& dir, std::vector<std::string>& files)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (!isDirectory(dir + "/" + name))
            files.push_back(dir + "/" + name);
    return true;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!isDirectory(arg)) {
            files.push_back(arg);
            continue;
        }
        if (!listDirectory(arg, files)) {
            std::fprintf(stderr, "replay: cannot list %s\n", arg.c_str());
            return 2;
        }
    }
    for (const std::string& path : files) {
        std::vector<uint8_t> bytes;
        if (!readFile(path, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 2;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
        // Never a null pointer, as under libFuzzer, even for an empty input.
        static const uint8_t kNothing = 0;
        LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
    }
    std::fprintf(stderr, "replay: %zu inputs, no fault\n", files.size());
    return 0;
}
