/*
 * Runs the whole cycle against a temporary configuration directory, so the user's real autostart
 * entries stay untouched: refused before setup(), then off, on and off again.
 */
#include "ui/platform/desktop_autostart.hpp"

#include <gmock/gmock.h>

#include <QFile>

#include "support/test_paths.hpp"

namespace quorvex::ui {
namespace {

TEST(DesktopAutostart, AnXdgEntryStartsTheProgramAtLogIn) {
  quorvex::test::TempDir config;
  const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path().string()));
  DesktopAutostart autostart;
  EXPECT_THROW(autostart.isEnabled(), std::runtime_error);
  autostart.setup("Quorvex", "/opt/quorvex app/quorvex");
  EXPECT_FALSE(autostart.isEnabled());
  autostart.setEnabled(true);
  EXPECT_TRUE(autostart.isEnabled());
  QFile entry(QString::fromStdString((config / "autostart/Quorvex.desktop").string()));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QByteArray text = entry.readAll();
  // The path contains a space, so it must arrive quoted as one argument.
  EXPECT_TRUE(text.contains("Exec=\"/opt/quorvex app/quorvex\"\n")) << text.toStdString();
  autostart.setEnabled(false);
  EXPECT_FALSE(autostart.isEnabled());
  // A variable that was unset comes back empty, which entryFile() treats alike.
  qputenv("XDG_CONFIG_HOME", previous);
}

}  // namespace
}  // namespace quorvex::ui
