// Windows: name and version come from the program's own resources.
#include <windows.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <vector>

#include "shell/program_identity.hpp"

namespace quorvex::shell {
namespace {

constexpr int kIconResource = 101;

// The icon resource in the sizes the system draws (title bar, task bar,
// Alt+Tab, large views).
QIcon resourceIcon() {
  QIcon icon;
  // Each size is loaded on its own and one that fails is skipped; the icon stays null only when
  // none could be loaded.
  for (int size : {16, 32, 48, 256}) {
    auto* handle = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                                 IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    if (!handle) continue;
    const QImage image = QImage::fromHICON(handle);
    // The image holds its own copy of the pixels, and a handle loaded without LR_SHARED belongs to
    // the caller, so it is released here even if the conversion failed.
    DestroyIcon(handle);
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace

QString programProductVersion() {
  wchar_t path[MAX_PATH * 2];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  // A path that does not fit is cut and reported with the full buffer size, so a length equal to
  // the size counts as failure.
  if (length == 0 || length >= std::size(path)) return {};
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &unused);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(path, 0, size, block.data())) return {};
  struct Translation {
    WORD language;
    WORD codePage;
  };
  // VerQueryValueW sets this to point into block, so block must outlive it; the size check below
  // ensures that translations[0] exists.
  Translation* translations = nullptr;
  UINT bytes = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &bytes) ||
      bytes < sizeof(Translation)) {
    return {};
  }
  wchar_t key[64];
  // Strings are filed under language and code page, each as four padded hex digits: 0x0409 and
  // 0x04b0 give \StringFileInfo\040904b0\ProductVersion. The first translation listed is the one
  // used.
  swprintf(key, std::size(key), L"\\StringFileInfo\\%04x%04x\\ProductVersion", translations[0].language,
           translations[0].codePage);
  wchar_t* text = nullptr;
  UINT characters = 0;
  if (!VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&text), &characters) || characters == 0) return {};
  // The count includes the terminator.
  return QString::fromWCharArray(text, static_cast<qsizetype>(characters) - 1);
}

void applyProgramIdentity(const QString& builtInVersion) {
  QCoreApplication::setApplicationName("Quorvex");
  const QString version = programProductVersion();
  // Any failure while reading the resource shows up as an empty string, and the built-in version
  // then takes over.
  QCoreApplication::setApplicationVersion(version.isEmpty() ? builtInVersion : version);
  const QIcon icon = resourceIcon();
  if (!icon.isNull()) QApplication::setWindowIcon(icon);
}

}  // namespace quorvex::shell
