// The Windows Credential Manager (generic credentials) as the credential
// store. The target name joins service and user. Not built on Linux.
#ifdef _WIN32

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include "ruvo/util/os_passphrase_store.hpp"

namespace ruvo::util {

namespace {

// The empty case is handled first because MultiByteToWideChar fails on a length of 0. The explicit
// length means no terminator is counted in the result.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// A length of -1 makes the API count the terminator, which the string's size must leave out: "abc"
// reports 4 and gives a string of 3. Null gives an empty string.
std::string narrow(const wchar_t* text) {
  if (!text) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

// User "u" and service "s" give "u@s". Reading, writing and deleting must build the same name, or
// existing entries are no longer found.
std::wstring target_name(const std::string& service, const std::string& user) { return widen(user + "@" + service); }

// Call it directly after the failing API call: the error code is kept per thread, and a later call
// may overwrite it.
[[noreturn]] void fail(const char* what) {
  throw PassphraseStoreError(std::string("Credential Manager: ") + what + " failed with error " +
                             std::to_string(::GetLastError()));
}

class CredentialManagerStore : public OSPassphraseStore {
 public:
  std::optional<std::string> get_password(const std::string& service, const std::string& user) override {
    auto credential = get_credential(service, user);
    if (!credential) return std::nullopt;
    return credential->password;
  }

  void set_password(const std::string& service, const std::string& user, const std::string& password) override {
    // Both strings are named locals because the record only points at them; they must live until
    // CredWriteW returns.
    std::wstring target = target_name(service, user);
    std::wstring user_name = widen(user);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user_name.data();
    // The blob is the password's raw bytes without a terminator, so reading depends on this size
    // to find the end.
    credential.CredentialBlobSize = static_cast<DWORD>(password.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(password.data()));
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    // An existing entry of the same target and type is replaced. A password over the system's size
    // limit fails here and is thrown as PassphraseStoreError.
    if (!::CredWriteW(&credential, 0)) fail("CredWrite");
  }

  void delete_password(const std::string& service, const std::string& user) override {
    if (!::CredDeleteW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0)) {
      if (::GetLastError() == ERROR_NOT_FOUND) throw PasswordDeleteError("Password not found");
      fail("CredDelete");
    }
  }

  std::optional<StoredCredential> get_credential(const std::string& service, const std::string& user) override {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      if (::GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
      fail("CredRead");
    }
    // Copied out before the API's buffer is wiped and freed; the wipe must come first, while the
    // memory is still owned. The user name is the stored one, not the argument.
    StoredCredential out{narrow(credential->UserName),
                         std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                                     credential->CredentialBlobSize)};
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    return out;
  }
};

}  // namespace

std::unique_ptr<OSPassphraseStore> platform_passphrase_store() { return std::make_unique<CredentialManagerStore>(); }
// With no reachability test there is no cached answer to bypass, so both functions do the same.
std::unique_ptr<OSPassphraseStore> probe_platform_passphrase_store() { return platform_passphrase_store(); }

}  // namespace ruvo::util

#endif
