/*
 * Converts paths between Qt and the standard library by way of UTF-8 in both directions, passing
 * explicit lengths so that neither side has to search for a terminating zero.
 */
#include "ui/core/qt_path.hpp"

#include <QByteArray>
#include <string>
#include <string_view>

#include "base/path_text.hpp"

namespace quorvex::ui {

std::filesystem::path pathFromQString(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return ruvo::util::path_from_utf8(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

QString qStringFromPath(const std::filesystem::path& path) {
  const std::string utf8 = ruvo::util::path_to_utf8(path);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace quorvex::ui
