// quorvex_web_double: the web service double as a program, for running the
// desktop app by hand on one machine. Every sign-in succeeds, /api/update names
// the given pool server and shows some dashboard numbers, /api/news has
// nothing. It prints its base address, then one line per request (method and
// path only: bodies carry the API key), until SIGINT or SIGTERM.
//
//   quorvex_web_double [--pool-host HOST] [--pool-port PORT] [--update VERSION INSTALLER]
//
// Without --pool-port the update reply names no server, so the app starts no
// service program. With --update, once SIGUSR1 has come (so that a run can
// first go on without it), the reply announces VERSION with the SHA-1 digest
// of the file INSTALLER, which it serves at the announced address
// (/download/Quorvex_Setup.exe), to a program that reports another version,
// until the installer has been downloaded (a test's newer package may carry
// the same program, which reports the old version).
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "support/web_service_double.hpp"

namespace {

int usage(const char* message) {
  std::fprintf(stderr,
               "quorvex_web_double: %s\nusage: quorvex_web_double [--pool-host HOST] [--pool-port PORT]"
               " [--update VERSION INSTALLER]\n",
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

// Versions are written into a JSON string: digits and dots only.
bool plainVersion(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  for (char c : version) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

std::string sha1Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// The "version" a status request reports, empty when it has none.
std::string reportedVersion(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string()) return {};
  return json["version"].get<std::string>();
}

// Set by SIGUSR1: the update is announced from then on.
std::atomic<bool> announcing{false};

}  // namespace

int main(int argc, char** argv) {
  std::string poolHost = "127.0.0.1";
  long poolPort = 0;
  std::string updateVersion;
  std::string installer;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--pool-host" && arg != "--pool-port" && arg != "--update") return usage("unknown option");
    if (i + 1 >= argc) return usage("an option without its value");
    if (arg == "--update") {
      if (i + 2 >= argc) return usage("--update: a version and an installer file");
      updateVersion = argv[++i];
      if (!plainVersion(updateVersion)) return usage("--update: not a version");
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) return usage("--update: the installer file cannot be read");
      installer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (arg == "--pool-host") {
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
  sigaddset(&stopSignals, SIGUSR1);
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
  const std::string dashboard =
      R"("data":{"count":"1","eventcount":"3","crystal":"12.5","invitee":"2",)"
      R"("moreonline":0.25,"morepeople":0.1,"morespace":0.4,"addspace":0.25}})";
  update.body = R"({"success":true,)" + server + R"("update":false,)" + dashboard;
  if (updateVersion.empty()) {
    web.setReply("/api/update", update);
  } else {
    const std::string path = "/download/Quorvex_Setup.exe";
    WebServiceDouble::Reply download;
    download.contentType = "application/octet-stream";
    download.body = installer;
    web.setReply(path, download);
    WebServiceDouble::Reply offer = update;
    offer.body = R"({"success":true,)" + server + R"("update":true,"newversion":")" + updateVersion +
                 R"(","force":false,"hash":")" + sha1Hex(installer) + R"(","url":")" + web.baseUrl() + path +
                 R"(","changelog":"A newer version",)" + dashboard;
    const WebServiceDouble* service = &web;
    web.setResponder("/api/update", [update, offer, updateVersion, path, service](const WebServiceDouble::Request& request) {
      const bool wanted = announcing && reportedVersion(request.body) != updateVersion &&
                          service->requestsTo(path).empty();
      return wanted ? offer : update;
    });
  }
  web.setReply("/api/news", WebServiceDouble::Reply{});

  std::printf("web service double: %s\n", web.baseUrl().c_str());
  std::fflush(stdout);

  std::size_t shown = 0;
  const timespec tick{0, 200'000'000};
  for (;;) {
    const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
    if (signal == SIGUSR1 && !updateVersion.empty() && !announcing.exchange(true)) {
      std::printf("web service double: announcing version %s\n", updateVersion.c_str());
    }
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
