/*
 * Reads and rewrites one key of a YAML settings file. update does the work, and write is the case
 * that ignores the stored list: under the lock the file is loaded, the caller's change is applied
 * to its list, the entries are put out again with the key's block in its place, and a temporary
 * file replaces the old one. A file that exists but cannot be used stops this before the change
 * runs, because rewriting it would lose the other keys. read takes no lock and gives nullopt for
 * every failure.
 */
#include "ui/core/plot_folder_config.hpp"

#include <yaml-cpp/yaml.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cstdio>

#include "ui/core/config_lock.hpp"
#include "ui/core/durable_write.hpp"

namespace quorvex::ui {
namespace {

constexpr const char* kKey = "directories";

// Single quotes have no escapes, and a line break inside them is folded on reading, so text with
// such characters needs the double-quoted form.
bool needsEscapes(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029 || u == 0xfeff) return true;
  }
  return false;
}

QByteArray doubleQuoted(const QString& text) {
  QByteArray out = "\"";
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    switch (u) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += QByteArray("\\x") + QByteArray::number(u, 16).rightJustified(2, '0');
        } else if (u == 0x85 || u == 0x2028 || u == 0x2029 || u == 0xfeff) {
          out += QByteArray("\\u") + QByteArray::number(u, 16).rightJustified(4, '0');
        } else {
          out += QString(c).toUtf8();
        }
    }
  }
  return out + "\"";
}

// The file's document; nullopt when there is none. A present file that
// yields none (unreadable, not YAML) leaves the reason in `problem`.
std::optional<YAML::Node> loadDocument(const QString& file, QString& problem) {
  problem.clear();
  QFile in(file);
  if (!in.exists()) return std::nullopt;
  if (!in.open(QIODevice::ReadOnly)) {
    problem = QString("cannot be read: %1").arg(in.errorString());
    return std::nullopt;
  }
  // A part of the file that is not read would be lost by the next write: a
  // read that fails at once leaves an error, one that fails later only fewer
  // bytes than the file holds.
  const QByteArray text = in.readAll();
  if (in.error() != QFileDevice::NoError) {
    problem = QString("cannot be read: %1").arg(in.errorString());
    return std::nullopt;
  }
  if (text.size() < in.size()) {
    problem = QString("cannot be read: only %1 of its %2 bytes were read").arg(text.size()).arg(in.size());
    return std::nullopt;
  }
  try {
    return YAML::Load(text.toStdString());
  } catch (const YAML::Exception& error) {
    const QString what = QString::fromStdString(error.msg);
    // yaml-cpp counts lines and columns from 0, people from 1; an error may also carry no
    // position.
    problem = error.mark.is_null() ? QString("cannot be parsed: %1").arg(what)
                                   : QString("cannot be parsed: line %1, column %2: %3")
                                         .arg(error.mark.line + 1)
                                         .arg(error.mark.column + 1)
                                         .arg(what);
    return std::nullopt;
  }
}

}  // namespace

QByteArray PlotFolderConfig::quoteFolder(const QString& folder) {
  // For example C:\plots becomes 'C:\plots', while D:\it's becomes "D:\\it's" with its backslash
  // doubled.
  if (folder.contains('\'') || needsEscapes(folder)) return doubleQuoted(folder);
  return "'" + folder.toUtf8() + "'";
}

QByteArray PlotFolderConfig::directoriesBlock(const QStringList& folders) {
  // A key with nothing after it would load as null rather than a list, and read would then give
  // nullopt instead of an empty list.
  if (folders.isEmpty()) return QByteArray(kKey) + ": []\n";
  QByteArray block = QByteArray(kKey) + ": \n";
  for (const QString& folder : folders) block += "  - " + quoteFolder(folder) + "\n";
  return block;
}

namespace {

// The list under the key of a loaded document, each element in its text form.
std::optional<QStringList> listIn(const std::optional<YAML::Node>& document) {
  if (!document || !document->IsMap()) return std::nullopt;
  try {
    const YAML::Node list = (*document)[kKey];
    if (!list || !list.IsSequence()) return std::nullopt;
    QStringList folders;
    for (const YAML::Node& element : list) {
      if (element.IsScalar()) {
        folders.append(QString::fromStdString(element.Scalar()));
      } else {
        // Flow style keeps a nested element on one line: a list of a and b becomes the text [a,
        // b], which a later write stores as a quoted string.
        YAML::Emitter text;
        text << YAML::Flow << element;
        folders.append(QString::fromStdString(text.c_str()));
      }
    }
    return folders;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<QStringList> PlotFolderConfig::read() const {
  QString problem;
  return listIn(loadDocument(file_, problem));
}

PlotFolderConfig::Written PlotFolderConfig::write(const QStringList& folders) const {
  return update([&folders](const std::optional<QStringList>&) { return folders; });
}

PlotFolderConfig::Written PlotFolderConfig::update(const Change& change) const {
  // The file as the member's system names it.
  const QString shown = QDir::toNativeSeparators(file_);
  const auto notWritten = [](const QString& reason) {
    const QString problem = QString("config: %1; plot folders not written").arg(reason);
    std::fprintf(stderr, "%s\n", qUtf8Printable(problem));
    return Written{false, reason, problem, {}};
  };
  // Lives until the method returns, so loading, changing and replacing happen under one lock;
  // other programs that want it wait while change runs.
  const ConfigLock lock(file_, lockTimeout_);
  switch (lock.outcome()) {
    case ConfigLock::Outcome::held:
      break;
    case ConfigLock::Outcome::heldByAnother:
      return notWritten(QString("%1 is locked by another program").arg(shown));
    case ConfigLock::Outcome::failed:
      return notWritten(QString("could not take the lock of %1: %2").arg(shown, lock.failure()));
  }
  QString unusable;
  const auto document = loadDocument(file_, unusable);
  if (!unusable.isEmpty()) return notWritten(QString("%1 %2").arg(shown, unusable));
  // An empty file loads as null and is accepted like a missing one; a plain value or a list at the
  // top is refused.
  if (document && !document->IsMap() && !document->IsNull()) {
    return notWritten(QString("%1 cannot be parsed: it holds no map of settings").arg(shown));
  }
  const QStringList folders = change(listIn(document));

  QByteArray text;
  bool written = false;
  if (document && document->IsMap()) {
    for (const auto& entry : *document) {
      if (entry.first.IsScalar() && entry.first.Scalar() == kKey) {
        text += directoriesBlock(folders);
        written = true;
        continue;
      }
      YAML::Emitter pair;
      // Each pair is emitted as a map of its own, so the keys keep their order and the new block
      // can take the old one's place.
      pair << YAML::BeginMap << YAML::Key << entry.first << YAML::Value << entry.second
           << YAML::EndMap;
      text += QByteArray(pair.c_str()) + "\n";
    }
  }
  // Reached with nothing written for a missing file, an empty one, or a map without the key.
  if (!written) text += directoriesBlock(folders);

  // Qt's texts name the file as it was given, with '/' on Windows too.
  const auto notSaved = [&](QString why) {
    // Replacing an empty text would insert the name between the characters of the message.
    if (!file_.isEmpty()) why.replace(file_, shown);
    return notWritten(QString("%1 cannot be written: %2").arg(shown, why));
  };
  QSaveFile out(file_);
  if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.flush()) {
    const QString why = out.errorString();
    out.cancelWriting();
    return notSaved(why);
  }
  // Has to precede commit, which renames the temporary file over the old one: the contents go to
  // disk before the name points at them.
  flushToDisk(out);
  if (!out.commit()) return notSaved(out.errorString());
  return Written{true, {}, {}, folders};
}

}  // namespace quorvex::ui
