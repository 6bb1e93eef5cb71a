#pragma once
// The system's text for a Windows error code (GetLastError and the like), as
// UTF-8, for messages and logs. The one place that asks FormatMessage: the
// service, the shell and the user interface all show system errors through it.

#include <string>

namespace ruvo::util {

// The message of `error` without its trailing line break, in UTF-8;
// "error <code>" when the system has no text for it.
std::string system_error_text(unsigned long error);

}  // namespace ruvo::util
