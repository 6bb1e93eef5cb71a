// The service program: harvester mode (4 or 5 arguments) or plot mode (2 or 3).
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  const int args = argc - 1;
  if (args < 2) {
    std::puts("Missing parameters");
    return 1;
  }
  std::fputs("quorvex_daemon: this build has no harvester or plotter yet\n", stderr);
  return 1;
}
