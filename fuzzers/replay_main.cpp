// SPDX-License-Identifier: MIT
// Runs a fuzz target over files without libFuzzer: every argument is a file
// or a directory whose regular files are run in name order. Lets the seed and
// regression corpus run as an ordinary test in every build. Each input's
// line carries the time it took, and the last line the inputs per second
// (the fuzzers' speed, without libFuzzer's mutations and coverage).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg))
        if (entry.is_regular_file())
          files.push_back(entry.path());
    } else {
      files.push_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  double total = 0; // seconds inside the target
  if (files.empty()) {
    std::fprintf(stderr, "no input files\n");
    return 1;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::printf("run %s (%zu bytes)", file.c_str(), bytes.size());
    std::fflush(stdout);
    const auto begin = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    total += took.count();
    std::printf(": %.0f us\n", took.count() * 1e6);
  }
  std::printf("%zu inputs ran, %.0f per second\n", files.size(),
              total > 0 ? static_cast<double>(files.size()) / total : 0.0);
  return 0;
}
