/*
 * Maps the two open modes to POSIX flags; the 0600 mode counts only when O_CREAT makes the file.
 */
#include "qvrxpos/bucket_file_open.hpp"

#include <fcntl.h>

namespace qvrxpos::detail {

int open_bucket_file(const std::string& path, BucketOpen mode) {
  const int flags = mode == BucketOpen::create_empty ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_APPEND;
  return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
}

}  // namespace qvrxpos::detail
