#include "shell/plugins/local_socket_single_instance.hpp"

namespace quorvex::shell {

// QLocalServer makes the name the pipe \\.\pipe\<name>.
QString LocalSocketSingleInstance::serverName(const QString& name) { return name; }

}  // namespace quorvex::shell
