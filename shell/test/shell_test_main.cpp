// Test main of the shell: GoogleTest inside a QGuiApplication, on the display
// that prepareTestDisplay chooses.
#include <gmock/gmock.h>

#include <QGuiApplication>

#include "shell/test/test_display.hpp"

int main(int argc, char** argv) {
  quorvex::shell::test::prepareTestDisplay(argc, argv);
  QGuiApplication application(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
