// The real shell on a real display (Xvfb when there is none): photographs of
// the sign-in page and of the dashboard, checked to show what they should.
#include <gmock/gmock.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <memory>
#include <set>

#include "shell/test/desktop_install.hpp"
#include "support/web_service_double.hpp"

namespace quorvex::shell::test {
namespace {

using quorvex::test::WebServiceDouble;

// Distinct colours of a coarse grid over the image: a blank screen has one.
std::size_t colourCount(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 8) {
    for (int x = 0; x < image.width(); x += 8) colours.insert(image.pixel(x, y) & 0xF0F0F0);
  }
  return colours.size();
}

class DesktopScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() == "offscreen" || !QGuiApplication::primaryScreen()) {
      GTEST_SKIP() << "no display and no xvfb-run: the screenshots of the real window are skipped";
    }
  }

  QImage photograph(const QString& name) {
    // Time for the window to map and paint.
    waitUntil([] { return false; }, 2500);
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QString file = install.root() + "/" + name;
    image.save(file);
    const QString keep = qEnvironmentVariable("QUORVEX_SCREENSHOT_DIR");
    if (!keep.isEmpty()) {
      QDir().mkpath(keep);
      image.save(keep + "/" + name);
    }
    return image;
  }

  void exitProduct(QProcess& first) {
    std::unique_ptr<QProcess> exit(install.start({"--exit"}, false));
    exit->waitForFinished(30000);
    EXPECT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0);
  }

  WebServiceDouble web;
  DesktopInstall install;
};

TEST_F(DesktopScreenshots, SignInPageAndDashboard) {
  web.setReply("/api/news", {});
  install.writePreferences({{"webServiceBaseAddress", QString::fromStdString(web.baseUrl())}});
  {
    std::unique_ptr<QProcess> shell(install.start({}, false));
    ASSERT_TRUE(waitUntil([&] { return !web.requestsTo("/api/news").empty(); }, 30000))
        << shell->readAll().toStdString();
    const QImage signIn = photograph("sign-in.png");
    EXPECT_GT(colourCount(signIn), 20u) << "the sign-in page looks blank";
    exitProduct(*shell);
  }

  // A member who signed in before: the dashboard comes up by itself.
  WebServiceDouble::Reply accepted;
  accepted.body = R"({"success":true})";
  web.setReply("/api/signin", accepted);
  WebServiceDouble::Reply status;
  status.body = R"({"serverIP":"127.0.0.1","serverPort":8444,"data":{"count":12,"eventcount":2,
    "crystal":"1,024","invitee":5,"moreonline":2,"morepeople":1,"morespace":6,"addspace":3}})";
  web.setReply("/api/update", status);
  install.writePreferences({{"webServiceBaseAddress", QString::fromStdString(web.baseUrl())},
                            {"username", "citizen"},
                            {"apikey", "key-1"},
                            {"isFirst", "false"}});
  std::unique_ptr<QProcess> shell(install.start({}, false));
  ASSERT_TRUE(waitUntil([&] { return !web.requestsTo("/api/update").empty(); }, 30000))
      << shell->readAll().toStdString();
  const QImage dashboard = photograph("dashboard.png");
  EXPECT_GT(colourCount(dashboard), 20u) << "the dashboard looks blank";
  exitProduct(*shell);
}

}  // namespace
}  // namespace quorvex::shell::test
