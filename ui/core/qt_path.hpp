#pragma once
// A path held as a QString and the same path as a std::filesystem::path,
// through UTF-8 (the service's path helpers). The narrow forms
// (QFile::encodeName, toLocal8Bit, toStdString into a path, path::string())
// go through the ANSI code page on Windows, where a letter outside it
// becomes '?' and the path names another file or none.

#include <QString>
#include <filesystem>

namespace quorvex::ui {

std::filesystem::path pathFromQString(const QString& text);
QString qStringFromPath(const std::filesystem::path& path);

}  // namespace quorvex::ui
