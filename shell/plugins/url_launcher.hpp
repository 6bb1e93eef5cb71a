#pragma once
// Plugin 4: URL opening (web pages in the browser, folders in the file manager).

#include <QUrl>

#include "shell/plugins/plugin.hpp"

namespace quorvex::shell {

class UrlLauncher : public Plugin {
 public:
  static constexpr const char* kName = "url_launcher";
  const char* name() const override { return kName; }

  // Hands the URL to the desktop's default handler; false when none took it.
  virtual bool launch(const QUrl& url) = 0;
};

}  // namespace quorvex::shell
