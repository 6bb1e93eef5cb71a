// The Secret Service (libsecret) as the credential store on Linux. Every
// D-Bus exchange is time-limited: a missing session bus means no store, and
// a daemon that does not answer within the limit is treated as absent.
// Built without libsecret, the platform has no store.
#if defined(QUORVEX_HAVE_LIBSECRET)

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "ruvo/util/os_passphrase_store.hpp"

namespace ruvo::util {

namespace {

// Connecting and each of the two bus calls get this limit separately, so a probe may wait about 2
// + 2 + 2 = 6 seconds for answers.
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kCallLimit = std::chrono::seconds(10);

// Cancels a GCancellable when its time is up, from a thread of its own
// (GCancellable may be cancelled from any thread).
class Watchdog {
 public:
  // The thread starts in the body, when the members it uses are already initialised. It holds a
  // raw pointer, so the cancellable must outlive the watchdog.
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds limit) : cancellable_(cancellable) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The predicate catches a done_ set before this thread began to wait, whose notification
      // would be lost. It yields false only when the limit passed with done_ still unset.
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        // Set before the cancel, so a call that returns because of the cancel finds fired() true.
        fired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // The mutex is released before the join, since the thread needs it to wake up and leave. After
  // the join the thread can no longer touch the cancellable, so its owner may release it.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown error"; }
};

// The session bus address, without letting GLib start one of its own
// (autolaunch may hang or spawn a daemon on a headless machine).
std::optional<std::string> session_bus_address() {
  // An empty value counts as unset. A non-empty one is returned unchecked, so a dead address shows
  // up only when connecting fails.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code error;
    const auto socket = std::filesystem::path(runtime) / "bus";
    // With an error code, a missing path gives false instead of an exception.
    // XDG_RUNTIME_DIR=/run/user/1000 yields "unix:path=/run/user/1000/bus".
    if (std::filesystem::is_socket(socket, error)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

// Asks the bus daemon itself. NameHasOwner replies with a boolean; the other method used here
// replies with a list, searched for `name`. A failed or late call counts as no. A floating
// `arguments` is consumed by the call, so the caller must not unref it.
bool call_returns_true(GDBusConnection* connection, const char* method, GVariant* arguments, const char* name) {
  GErrorHolder error;
  const int limit_ms = static_cast<int>(std::chrono::milliseconds(kProbeLimit).count());
  if (std::string_view(method) == "NameHasOwner") {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, arguments, G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, limit_ms, nullptr, &error.error);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, arguments, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, limit_ms, nullptr, &error.error);
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* each = nullptr;
  // "&s" lends a pointer into the reply instead of copying, so the names are compared before the
  // reply is released.
  while (g_variant_iter_next(names, "&s", &each)) {
    if (std::string_view(each) == name) found = true;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// Whether a Secret Service runs on the session bus or can be started by it.
bool probe_secret_service() {
  const auto address = session_bus_address();
  if (!address) return false;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  {
    // The inner scope joins the watchdog before the cancellable is released below. A peer that
    // accepts the connection but stays silent would otherwise block the handshake.
    Watchdog watchdog(cancellable, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit));
    GErrorHolder error;
    connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error.error);
  }
  g_object_unref(cancellable);
  if (!connection) return false;
  const char* kName = "org.freedesktop.secrets";
  // The first call finds a running service; the second, made only if the first says no, finds one
  // the bus can start on demand.
  const bool available = call_returns_true(connection, "NameHasOwner", g_variant_new("(s)", kName), kName) ||
                         call_returns_true(connection, "ListActivatableNames", nullptr, kName);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return available;
}

// Initialising a local static is thread-safe: concurrent first callers wait for one probe. A
// service that appears after a negative answer is not noticed here.
bool secret_service_reachable() {
  // Probed once per process: the answer is needed at every keyring start.
  static const bool reachable = probe_secret_service();
  return reachable;
}

// Entries are matched by the two attributes alone, not by the schema's name. The null name ends
// the attribute list.
const SecretSchema* passphrase_schema() {
  static const SecretSchema schema = {
      "org.quorvex.Passphrase",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Runs one libsecret call under a time limit and turns its GError into the
// store's errors.
template <class Call>
auto limited(const char* what, Call&& call) {
  GCancellable* cancellable = g_cancellable_new();
  GErrorHolder error;
  bool timed_out = false;
  // Starts as null or FALSE. Either one without a GError is a valid answer (no such entry), which
  // the callers judge themselves.
  decltype(call(cancellable, &error.error)) result{};
  {
    Watchdog watchdog(cancellable, std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit));
    result = call(cancellable, &error.error);
    timed_out = watchdog.fired();
  }
  g_object_unref(cancellable);
  // Checked before the GError, because a cancelled call sets one too and would otherwise pass for
  // an ordinary store error.
  if (timed_out) throw PassphraseStoreUnavailable(std::string("the Secret Service did not answer: ") + what);
  if (error.error) throw PassphraseStoreError(std::string("Secret Service: ") + error.text());
  return result;
}

class SecretServiceStore : public OSPassphraseStore {
 public:
  std::optional<std::string> get_password(const std::string& service, const std::string& user) override {
    gchar* password = limited("lookup", [&](GCancellable* c, GError** e) {
      return secret_password_lookup_sync(passphrase_schema(), c, e, "service", service.c_str(), "username",
                                         user.c_str(), nullptr);
    });
    if (!password) return std::nullopt;
    std::string out(password);
    // The buffer belongs to libsecret's allocator and must go back through this function, which
    // also wipes it.
    secret_password_free(password);
    return out;
  }

  void set_password(const std::string& service, const std::string& user, const std::string& password) override {
    const std::string label = "Password for '" + user + "' on '" + service + "'";
    // The result is dropped because a failure comes with a GError, which limited() throws.
    limited("store", [&](GCancellable* c, GError** e) {
      return secret_password_store_sync(passphrase_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        password.c_str(), c, e, "service", service.c_str(), "username", user.c_str(),
                                        nullptr);
    });
  }

  void delete_password(const std::string& service, const std::string& user) override {
    const gboolean removed = limited("clear", [&](GCancellable* c, GError** e) {
      return secret_password_clear_sync(passphrase_schema(), c, e, "service", service.c_str(), "username",
                                        user.c_str(), nullptr);
    });
    if (!removed) throw PasswordDeleteError("Password not found");
  }

  std::optional<StoredCredential> get_credential(const std::string& service, const std::string& user) override {
    auto password = get_password(service, user);
    if (!password) return std::nullopt;
    // The user name is the one asked for, not one read from the store.
    return StoredCredential{user, std::move(*password)};
  }
};

}  // namespace

std::unique_ptr<OSPassphraseStore> platform_passphrase_store() {
  if (!secret_service_reachable()) return nullptr;
  return std::make_unique<SecretServiceStore>();
}

// Neither uses nor updates the cached answer, so platform_passphrase_store keeps its first result.
std::unique_ptr<OSPassphraseStore> probe_platform_passphrase_store() {
  if (!probe_secret_service()) return nullptr;
  return std::make_unique<SecretServiceStore>();
}

}  // namespace ruvo::util

#else

#include "ruvo/util/os_passphrase_store.hpp"

namespace ruvo::util {

std::unique_ptr<OSPassphraseStore> platform_passphrase_store() { return nullptr; }
std::unique_ptr<OSPassphraseStore> probe_platform_passphrase_store() { return nullptr; }

}  // namespace ruvo::util

#endif
