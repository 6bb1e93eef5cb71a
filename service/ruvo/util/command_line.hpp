#pragma once
// The program's arguments as UTF-8 text. On Windows main() receives them in
// the ANSI code page, which cannot hold most non-ASCII names, so they are
// read again from the wide command line; on POSIX they are argv's bytes.

#include <string>
#include <vector>

namespace ruvo::util {

// argv[0] to argv[argc - 1] as UTF-8. On Windows, a wide command line that
// cannot be split or converted: argv as given.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace ruvo::util
