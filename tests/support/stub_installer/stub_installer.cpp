// A stand-in for the product's installer in the user interface's tests: a
// program (it runs under wine as it runs on Linux) that is started, as the
// real installer is, with no arguments.
//
// At its start it appends a line to "installer-ran" in its own folder. When
// STUB_INSTALLER_GO names a file, it then waits (at most 60 s) until that file
// exists, the way the real installer waits for the program it ended, and at
// its end writes "installer-done" into its own folder: a stand-in that was
// killed on the way never writes it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

void append(const std::filesystem::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line << '\n';
}

}  // namespace

int main(int, char** argv) {
  const std::filesystem::path folder = std::filesystem::path(argv[0]).parent_path();
  append(folder / "installer-ran", "start");
  const char* go = std::getenv("STUB_INSTALLER_GO");
  if (go == nullptr || *go == '\0') return 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ignored;
  while (!std::filesystem::exists(go, ignored)) {
    if (std::chrono::steady_clock::now() > end) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  append(folder / "installer-done", "done");
  return 0;
}
