/*
 * Converts argv entries to QStrings, starting at index 1 to leave out the program path.
 */
#include "shell/shell_arguments.hpp"

#include <QStringDecoder>

namespace quorvex::shell {

QString utf8OrEmpty(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end an error instead of input awaiting more bytes.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = decoder.decode(bytes);
  // The decoding happens on assignment to text, so the error state is meaningful only from here
  // on.
  if (decoder.hasError()) return {};
  return text;
}

#ifndef _WIN32
QStringList shellArguments(int argc, char** argv) {
  QStringList result;
  for (int i = 1; i < argc; ++i) result.append(utf8OrEmpty(QByteArray(argv[i])));
  return result;
}
#endif

}  // namespace quorvex::shell
