/*
 * Collects bytes in pending_ across calls until a line end or the size limit, so one line may
 * arrive in several pieces.
 */
#include "ui/core/line_reader.hpp"

#include <QStringDecoder>

namespace quorvex::ui {

void LineReader::emitLine(QStringList& out) {
  // Stateless makes a character cut off at the line's end count as an error, so that line is
  // dropped.
  QStringDecoder decoder(QStringDecoder::System, QStringConverter::Flag::Stateless);
  const QString line = decoder.decode(pending_);
  if (!decoder.hasError()) out.append(line);
  pending_.clear();
}

QStringList LineReader::feed(const QByteArray& bytes) {
  QStringList lines;
  for (const char byte : bytes) {
    if (byte == '\r' || byte == '\n') {
      emitLine(lines);
    } else {
      pending_.append(byte);
      if (pending_.size() >= kMaxLineBytes) emitLine(lines);
    }
  }
  return lines;
}

QStringList LineReader::finish() {
  QStringList lines;
  if (!pending_.isEmpty()) emitLine(lines);
  return lines;
}

}  // namespace quorvex::ui
