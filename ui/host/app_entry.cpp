// The entry the shell calls: builds the user interface inside the engine's view.
#include <cstdio>

#include "shell/shell_api.hpp"
#include "ui/host/app.hpp"

extern "C" __attribute__((visibility("default"))) int quorvex_app_entry(const quorvex::shell::HostContext* host) {
  if (host == nullptr || host->view == nullptr) return 1;
  try {
    // Owned by the view: it ends with the window.
    auto* app = new quorvex::ui::App(*host);
    return app->run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex: the user interface could not start: %s\n", error.what());
    return 1;
  }
}
