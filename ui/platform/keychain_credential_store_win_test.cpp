/*
 * Takes one entry of the real Credential Manager through missing, written, overwritten and
 * removed. The helpers turn the store's callbacks into plain return values by waiting for the
 * answer, and the credential is also read directly through the Windows API to check its name and
 * size.
 */
#include "ui/platform/keychain_credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <gmock/gmock.h>

#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using test::waitUntil;

struct ReadResult {
  bool done = false;
  bool ok = false;
  std::optional<QString> value;
};

// The callback writes into a local by reference, so the wait must see the answer before this
// returns.
ReadResult readFrom(KeychainCredentialStore& store) {
  ReadResult result;
  store.read([&](bool ok, std::optional<QString> value) {
    result = {true, ok, std::move(value)};
  });
  EXPECT_TRUE(waitUntil([&] { return result.done; }));
  return result;
}

// Does the same for write and remove, which report only success; call receives the callback to
// pass on.
bool wait(const std::function<void(std::function<void(bool)>)>& call) {
  bool done = false;
  bool ok = false;
  call([&](bool result) {
    done = true;
    ok = result;
  });
  EXPECT_TRUE(waitUntil([&] { return done; }));
  return ok;
}

// One generic credential of the user, found by its target name.
TEST(KeychainCredentialStore, KeepsTheKeyAsOneGenericCredential) {
  KeychainCredentialStore store("QuorvexTest", "apikey");
  // Clears what an interrupted run may have left, so the first read finds nothing.
  ASSERT_TRUE(wait([&](auto done) { store.remove(done); }));
  ReadResult missing = readFrom(store);
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.value.has_value());

  const QString key = QString::fromUtf8("k\xc3\xaby-0123456789abcdef");
  ASSERT_TRUE(wait([&](auto done) { store.write(key, done); }));
  ReadResult stored = readFrom(store);
  EXPECT_TRUE(stored.ok);
  EXPECT_EQ(stored.value, key);

  PCREDENTIALW credential = nullptr;
  ASSERT_TRUE(CredReadW(L"QuorvexTest/apikey", CRED_TYPE_GENERIC, 0, &credential));
  // The key has 20 UTF-16 units, so the blob is 40 bytes; as UTF-8 it would be 21, since the ë
  // takes two.
  EXPECT_EQ(credential->CredentialBlobSize, static_cast<DWORD>(key.size() * 2));
  CredFree(credential);

  // Writing over an existing entry replaces it, with no remove in between.
  ASSERT_TRUE(wait([&](auto done) { store.write("second", done); }));
  EXPECT_EQ(readFrom(store).value, "second");
  ASSERT_TRUE(wait([&](auto done) { store.remove(done); }));
  EXPECT_FALSE(readFrom(store).value.has_value());
  // Removing what is not there succeeds.
  EXPECT_TRUE(wait([&](auto done) { store.remove(done); }));
}

}  // namespace
}  // namespace quorvex::ui
