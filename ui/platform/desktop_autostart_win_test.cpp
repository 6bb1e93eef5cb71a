/*
 * Switches the entry on and off in the current user's real Run key, under a test-only name, and
 * looks at the registry itself besides asking isEnabled().
 */
#include "ui/platform/desktop_autostart.hpp"

#include <gmock/gmock.h>

#include <QSettings>

namespace quorvex::ui {
namespace {

constexpr const char* kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(DesktopAutostart, ARunValueStartsTheProgramAtLogIn) {
  const QString name = "QuorvexAutostartTest";
  DesktopAutostart autostart;
  EXPECT_THROW(autostart.isEnabled(), std::runtime_error);
  // Forward slashes go in; the stored value must have backslashes and surrounding quotes.
  autostart.setup(name, "C:/Users/m/AppData/Local/Programs/Quorvex/quorvex.exe");
  // Holds only if no earlier run left the value behind.
  EXPECT_FALSE(autostart.isEnabled());
  autostart.setEnabled(true);
  EXPECT_TRUE(autostart.isEnabled());
  EXPECT_EQ(QSettings(kRunKey, QSettings::NativeFormat).value(name).toString(),
            "\"C:\\Users\\m\\AppData\\Local\\Programs\\Quorvex\\quorvex.exe\"");
  autostart.setEnabled(false);
  EXPECT_FALSE(autostart.isEnabled());
  EXPECT_FALSE(QSettings(kRunKey, QSettings::NativeFormat).contains(name));
}

}  // namespace
}  // namespace quorvex::ui
