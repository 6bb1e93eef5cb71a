// quorvex_web_double: the web service double as a program, for running the
// desktop app by hand on one machine. Every sign-in succeeds, /api/update names
// the given pool server and shows some dashboard numbers, /api/news has
// nothing. It prints its base address, then one line per request (method and
// path only: bodies carry the API key), until SIGINT or SIGTERM.
//
//   quorvex_web_double [--pool-host HOST] [--pool-port PORT]
//
// Without --pool-port the update reply names no server, so the app starts no
// service program.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "support/web_service_double.hpp"

namespace {

int usage(const char* message) {
  std::fprintf(stderr, "quorvex_web_double: %s\nusage: quorvex_web_double [--pool-host HOST] [--pool-port PORT]\n",
               message);
  return 2;
}

// A host goes into a JSON string; only what a host name or address can hold.
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string poolHost = "127.0.0.1";
  long poolPort = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--pool-host" && arg != "--pool-port") return usage("unknown option");
    if (i + 1 >= argc) return usage("an option without its value");
    if (arg == "--pool-host") {
      poolHost = argv[++i];
      if (!plainHost(poolHost)) return usage("--pool-host: not a host name or address");
    } else if (arg == "--pool-port") {
      char* end = nullptr;
      errno = 0;
      poolPort = std::strtol(argv[++i], &end, 10);
      if (errno != 0 || *end != '\0' || poolPort < 1 || poolPort > 65535) return usage("--pool-port: not a port");
    }
  }

  // Blocked before the server threads start, so they inherit the mask and the
  // signals wait for the loop below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  using quorvex::test::WebServiceDouble;
  WebServiceDouble web;
  WebServiceDouble::Reply signin;
  signin.body = R"({"success":true})";
  web.setReply("/api/signin", signin);

  WebServiceDouble::Reply update;
  std::string server;
  if (poolPort != 0) {
    server = R"("serverIP":")" + poolHost + R"(","serverPort":)" + std::to_string(poolPort) + ",";
  }
  update.body = R"({"success":true,)" + server +
                R"("update":false,"data":{"count":"1","eventcount":"3","crystal":"12.5","invitee":"2",)"
                R"("moreonline":0.25,"morepeople":0.1,"morespace":0.4,"addspace":0.25}})";
  web.setReply("/api/update", update);
  web.setReply("/api/news", WebServiceDouble::Reply{});

  std::printf("web service double: %s\n", web.baseUrl().c_str());
  std::fflush(stdout);

  std::size_t shown = 0;
  const timespec tick{0, 200'000'000};
  for (;;) {
    const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
    const auto requests = web.requests();
    for (; shown < requests.size(); ++shown) {
      std::printf("request: %s %s\n", requests[shown].method.c_str(), requests[shown].path.c_str());
    }
    std::fflush(stdout);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  std::printf("web service double: stopped\n");
  return 0;
}
