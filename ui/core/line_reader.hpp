#pragma once
// Cuts a process's output bytes into text lines: every carriage return and
// every line feed ends a line (so CR LF also yields an empty line). Lines are
// decoded with the system's text encoding; a line that cannot be decoded is
// dropped. Bounded: a line longer than kMaxLineBytes is cut there.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace quorvex::ui {

class LineReader {
 public:
  static constexpr qsizetype kMaxLineBytes = 64 * 1024;

  // The complete lines that the bytes finish.
  QStringList feed(const QByteArray& bytes);
  // The last line without an ending, when the output has closed.
  QStringList finish();

 private:
  void emitLine(QStringList& out);
  QByteArray pending_;
};

}  // namespace quorvex::ui
