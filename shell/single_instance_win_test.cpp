// Windows: what the single-instance check hands to a pipe that is not its
// own, and the pipe it makes itself. Wine runs every program as one user in
// one session and does not enforce a pipe's access list, so the squatter here
// is a pipe that this test creates first under another owner (SYSTEM), open
// to everyone and for both directions as a squatter would make it; wine lets
// a program do that, Windows does not, and the test skips there.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <QTest>
#include <QUuid>
#include <gmock/gmock.h>

#include "shell/plugins/local_socket_single_instance.hpp"

namespace quorvex::shell {
namespace {

QString uniqueName() { return "QuorvexTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces); }

std::wstring pipePath(const QString& name) { return (QString("\\\\.\\pipe\\") + name).toStdWString(); }

// A server end of \\.\pipe\<name> made with the given security descriptor
// (SDDL); null when the system refuses it.
HANDLE createPipe(const QString& name, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const HANDLE pipe = CreateNamedPipeW(pipePath(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0, 65536, 0, &attributes);
  LocalFree(descriptor);
  return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

DWORD bytesWaiting(HANDLE pipe) {
  DWORD available = 0;
  PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr);
  return available;
}

std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring result(text);
  LocalFree(text);
  return result;
}

std::wstring currentUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buffer[256];
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  return read ? sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : std::wstring();
}

TEST(SingleInstanceWindows, AStartHandsNothingToAPipeOfAnotherOwnerAndGuardsItsSessionAlone) {
  const QString name = uniqueName();
  const HANDLE squatter = createPipe(name, L"O:SYD:(A;;GA;;;WD)");
  if (!squatter) GTEST_SKIP() << "this system does not let a program create a pipe under another owner";

  LocalSocketSingleInstance first;
  QStringList handedToFirst;
  EXPECT_TRUE(first.ensureSingleInstance(name, {"secret"}, [&](QStringList arguments) { handedToFirst = arguments; }))
      << "the start handed its arguments to the squatter and ended";
  EXPECT_EQ(bytesWaiting(squatter), 0u) << "the squatter got the arguments";

  // A later start of the same member reaches the first, not the squatter.
  LocalSocketSingleInstance second;
  EXPECT_FALSE(second.ensureSingleInstance(name, {"later"}, {})) << "a second instance runs";
  EXPECT_TRUE(QTest::qWaitFor([&] { return handedToFirst == QStringList{"later"}; }, 10000));
  EXPECT_EQ(bytesWaiting(squatter), 0u) << "the squatter got the later start's arguments";
  CloseHandle(squatter);
}

TEST(SingleInstanceWindows, ItsOwnPipeIsThisUsersAndLetsOnlyThisUserAndSystemIn) {
  const QString name = uniqueName();
  LocalSocketSingleInstance instance;
  ASSERT_TRUE(instance.ensureSingleInstance(name, {}, {}));
  // Connecting writes nothing: the instance gets no message.
  const HANDLE client = CreateFileW(pipePath(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &access, nullptr, &descriptor),
            ERROR_SUCCESS);
  CloseHandle(client);
  EXPECT_EQ(sidText(owner), currentUser());
  ASSERT_NE(access, nullptr);
  std::vector<std::wstring> allowed;
  for (DWORD i = 0; i < access->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(access, i, &entry));
    ASSERT_EQ(static_cast<ACE_HEADER*>(entry)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    allowed.push_back(sidText(PSID(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart)));
  }
  LocalFree(descriptor);
  EXPECT_THAT(allowed, ::testing::UnorderedElementsAre(currentUser(), L"S-1-5-18"));
}

}  // namespace
}  // namespace quorvex::shell
