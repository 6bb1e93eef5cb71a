#include "qvrxpos/bucket_file_open.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <filesystem>

namespace qvrxpos::detail {

int open_bucket_file(const std::string& path, BucketOpen mode) {
  // Binary mode: the C runtime would otherwise rewrite line breaks in the records.
  const int flags = mode == BucketOpen::create_empty ? _O_WRONLY | _O_CREAT | _O_TRUNC : _O_WRONLY | _O_APPEND;
  const std::wstring wide = std::filesystem::path(path).wstring();
  return ::_wopen(wide.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

}  // namespace qvrxpos::detail
