#pragma once
// For end-to-end tests: a member who signed in before, so that the shell
// starts straight into a signed-in run, which starts the harvester.

#include "shell/test/desktop_install.hpp"
#include "support/web_service_double.hpp"

namespace quorvex::shell::test {

// Scripts `web` to accept the sign-in and to name a pool on loopback, and
// writes the preferences of a member who signed in against `web` before.
inline void prepareSignedInMember(quorvex::test::WebServiceDouble& web, const DesktopInstall& install) {
  quorvex::test::WebServiceDouble::Reply accepted;
  accepted.body = R"({"success":true})";
  web.setReply("/api/signin", accepted);
  quorvex::test::WebServiceDouble::Reply status;
  status.body = R"({"serverIP":"127.0.0.1","serverPort":8444})";
  web.setReply("/api/update", status);
  install.writePreferences({{"webServiceBaseAddress", QString::fromStdString(web.baseUrl())},
                            {"username", "citizen"},
                            {"apikey", "key-1"},
                            {"isFirst", "false"}});
}

}  // namespace quorvex::shell::test
