// The session-end messages as the system sends them at log-off and shut-down,
// here to the watch's own hidden window in this process, so the test's own
// session goes on.
#include <windows.h>

#include <QTimer>
#include <gmock/gmock.h>
#include <string>
#include <vector>

#include "ui/platform/end_request.hpp"

namespace quorvex::ui {
namespace {

using ::testing::ElementsAre;

// The watch's window among this thread's windows.
HWND sessionEndWindow() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM result) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != L"QuorvexSessionEnd") return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Wine without a display makes top-level windows only with its null graphics
// driver (scripts/test-windows chooses it).
bool topLevelWindowsCanBeMade() {
  const HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  DestroyWindow(probe);
  return true;
}

TEST(EndRequestWindows, ASessionEndRunsTheExitAndReturnsOnlyWhenItIsDone) {
  std::vector<std::string> events;
  EndRequestWatch* watching = nullptr;
  EndRequestWatch watch([&] {
    events.push_back("exit started");
    // As the product's kill command, the exit ends a moment later, on the
    // event loop.
    QTimer::singleShot(300, [&] {
      events.push_back("exit done");
      watching->exitDone();
    });
  });
  watching = &watch;
  if (!topLevelWindowsCanBeMade()) GTEST_SKIP() << "no top-level window can be made here (wine without a display driver)";
  const HWND window = sessionEndWindow();
  ASSERT_NE(window, nullptr) << "the watch has no window for the session-end messages";

  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE) << "the log-off was held up";
  // Another program cancelled the end.
  SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_TRUE(events.empty()) << "a query or a cancelled end ran the exit";

  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  events.push_back("returned to the system");
  EXPECT_THAT(events, ElementsAre("exit started", "exit done", "returned to the system"));

  // The exit has run: a later end only returns.
  SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace quorvex::ui
