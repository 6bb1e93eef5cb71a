// Windows: the API key as one generic credential of the user in the Credential
// Manager (wincred), target "<service>/<key>", the key's UTF-16 text as the blob.
#include <windows.h>
#include <wincred.h>

#include <QTimer>
#include <string>

#include "ui/platform/keychain_credential_store.hpp"

namespace quorvex::ui {
namespace {

std::wstring targetName(const QString& service, const QString& key) {
  return (service + "/" + key).toStdWString();
}

// The store's calls return at once; the answer still comes on the next turn of
// the event loop, as the interface promises for every store.
template <typename Done, typename... Values>
void answerLater(Done done, Values... values) {
  QTimer::singleShot(0, [done = std::move(done), values...] { done(values...); });
}

}  // namespace

void KeychainCredentialStore::read(std::function<void(bool, std::optional<QString>)> done) {
  const std::wstring target = targetName(service_, key_);
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const bool missing = GetLastError() == ERROR_NOT_FOUND;
    answerLater(std::move(done), missing, std::optional<QString>());
    return;
  }
  const auto* bytes = credential->CredentialBlob;
  const DWORD size = credential->CredentialBlobSize;
  QString value = bytes ? QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes),
                                             static_cast<qsizetype>(size / sizeof(char16_t)))
                        : QString();
  CredFree(credential);
  answerLater(std::move(done), true, std::optional<QString>(std::move(value)));
}

void KeychainCredentialStore::write(const QString& value, std::function<void(bool)> done) {
  std::wstring target = targetName(service_, key_);
  std::wstring user = service_.toStdWString();
  std::u16string blob(reinterpret_cast<const char16_t*>(value.utf16()), static_cast<std::size_t>(value.size()));
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(char16_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  // Kept for this user on this computer only, across log-ins.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  const bool ok = CredWriteW(&credential, 0) != FALSE;
  answerLater(std::move(done), ok);
}

void KeychainCredentialStore::remove(std::function<void(bool)> done) {
  const std::wstring target = targetName(service_, key_);
  const bool ok = CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
  answerLater(std::move(done), ok);
}

}  // namespace quorvex::ui
