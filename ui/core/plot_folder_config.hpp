#pragma once
// The key `directories` of the service's config.yaml as the user interface
// reads and writes it. Writing keeps every other key, runs under the service's
// configuration lock and replaces the file atomically.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace quorvex::ui {

class PlotFolderConfig {
 public:
  explicit PlotFolderConfig(QString configFile,
                            std::chrono::milliseconds lockTimeout = std::chrono::seconds(2))
      : file_(std::move(configFile)), lockTimeout_(lockTimeout) {}

  const QString& file() const { return file_; }

  // The folders of `directories`, each element in its text form. nullopt when
  // the file is missing, unreadable, no mapping, or has no list under the key.
  std::optional<QStringList> read() const;

  // The outcome of a write: written, or why not: `reason` for the member
  // (the file in the system's spelling), `problem` the line also printed to
  // stderr.
  // When written, `folders` is the list now stored.
  struct Written {
    bool ok = false;
    QString reason;
    QString problem;
    QStringList folders;
    explicit operator bool() const { return ok; }
  };

  // Writes `directories` as the folder list. Not written, with the file
  // unchanged, when another holds the lock for the whole time, the lock
  // cannot be taken at all, the present file cannot be read or parsed (its
  // other keys would be lost) or the file cannot be written.
  Written write(const QStringList& folders) const;

  // The list the file holds (nullopt: no file, or no list under the key)
  // changed by `change` and written back, as one step under the lock, so
  // that folders stored meanwhile by another program (or by hand) are kept.
  // Fails as write does; `change` runs only when the file can be used.
  using Change = std::function<QStringList(const std::optional<QStringList>& stored)>;
  Written update(const Change& change) const;

  // The lines of the key: "directories: " and one "  - <quoted>" per folder,
  // or "directories: []" for none; each line ends in a line feed.
  static QByteArray directoriesBlock(const QStringList& folders);
  // A folder as a quoted YAML scalar: single quotes (backslashes unchanged),
  // or double quotes with escapes when the text holds an apostrophe or a
  // character that single quotes cannot carry.
  static QByteArray quoteFolder(const QString& folder);

 private:
  QString file_;
  std::chrono::milliseconds lockTimeout_;
};

}  // namespace quorvex::ui
