// Test main of the user interface: GoogleTest inside a QApplication on the
// offscreen platform, so controllers and widgets run with a real event loop.
#include <gmock/gmock.h>

#include <QApplication>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationName("Quorvex");
  QApplication::setApplicationVersion("1.0.5+test");
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
