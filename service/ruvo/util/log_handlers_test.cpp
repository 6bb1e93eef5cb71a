/*
 * Runs the file handler against real files in temporary folders and the syslog handler against a
 * UDP socket on the loopback address. The file tests use tiny size limits and lines of known
 * length, so the write that triggers each rotation can be counted by hand, and then compare the
 * contents of the log and its numbered files. Further cases cover two handlers sharing one log, a
 * folder name outside ASCII, and constructors that must throw.
 */
#include "ruvo/util/log_handlers.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <spdlog/details/log_msg.h>
#include <gtest/gtest.h>

#include "ruvo/util/log_format.hpp"
#include "base/path_text.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace ruvo::util;
using quorvex::test::TempDir;

using quorvex::test::read_file;

std::string read_gzip(const std::filesystem::path& path) {
  gzFile in = gzopen(path.string().c_str(), "rb");
  // The marker text makes a comparison fail with a readable value when the file is missing.
  if (in == nullptr) return "<unreadable>";
  std::string text;
  char buffer[4096];
  // gzread returns 0 at the end and a negative number on an error; both end the loop.
  for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  gzclose(in);
  return text;
}

// A handler writing bare "<message>\n" lines (the syslog layout without the name).
std::shared_ptr<ConcurrentRotatingFileHandler> make_handler(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes, int count,
                                                            bool gzip) {
  auto handler = std::make_shared<ConcurrentRotatingFileHandler>(path, max_bytes, count, gzip);
  handler->set_formatter(std::make_unique<LogLineFormatter>(LogLayout::syslog, "L", "", false));
  return handler;
}

// Calls the sink directly, without a logger and its level checks. The level given here does not
// show in the file, because the syslog layout leaves it out.
void write(spdlog::sinks::sink& sink, const std::string& text) {
  spdlog::details::log_msg msg("t", spdlog::level::warn, text);
  sink.log(msg);
}

TEST(ConcurrentRotatingFileHandler, RotatesBeforeTheWriteThatFindsTheFileFull) {
  TempDir dir;
  const auto path = dir / "info.log";
  auto handler = make_handler(path, 12, 2, false);
  // Each line is "L x\n" (4 bytes): three fill the file to its 12 bytes.
  for (const char* text : {"a", "b", "c"}) write(*handler, text);
  EXPECT_EQ(read_file(path), "L a\nL b\nL c\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "info.log.1"));
  // The file holds 12 bytes and the limit is 12, so this write rotates first and "d" starts a new
  // file.
  write(*handler, "d");
  EXPECT_EQ(read_file(dir / "info.log.1"), "L a\nL b\nL c\n");
  EXPECT_EQ(read_file(path), "L d\n");
  // "e" and "f" fill the file again, "g" causes the second rotation, and "h" and "i" bring the new
  // file back to 12 bytes.
  for (const char* text : {"e", "f", "g", "h", "i"}) write(*handler, text);
  EXPECT_EQ(read_file(dir / "info.log.2"), "L a\nL b\nL c\n");
  EXPECT_EQ(read_file(dir / "info.log.1"), "L d\nL e\nL f\n");
  EXPECT_EQ(read_file(path), "L g\nL h\nL i\n");
  write(*handler, "j");  // the oldest file is dropped, not kept as a third
  EXPECT_FALSE(std::filesystem::exists(dir / "info.log.3"));
  EXPECT_EQ(read_file(dir / "info.log.2"), "L d\nL e\nL f\n");
  EXPECT_EQ(read_file(dir / "info.log.1"), "L g\nL h\nL i\n");
  EXPECT_EQ(read_file(path), "L j\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "info.log.lock"));
}

TEST(ConcurrentRotatingFileHandler, CompressesRotatedFiles) {
  TempDir dir;
  const auto path = dir / "beta.log";
  // Eight bytes hold two lines, so "c" and "e" each trigger a rotation and the first pair ends up
  // in number 2.
  auto handler = make_handler(path, 8, 3, true);
  for (const char* text : {"a", "b", "c", "d", "e"}) write(*handler, text);
  EXPECT_EQ(read_gzip(dir / "beta.log.2.gz"), "L a\nL b\n");
  EXPECT_EQ(read_gzip(dir / "beta.log.1.gz"), "L c\nL d\n");
  EXPECT_EQ(read_file(path), "L e\n");
  // The plain numbered name must not appear beside the compressed one.
  EXPECT_FALSE(std::filesystem::exists(dir / "beta.log.1"));
}

TEST(ConcurrentRotatingFileHandler, ZeroMaxBytesNeverRotatesAndZeroCountEmpties) {
  TempDir dir;
  auto unlimited = make_handler(dir / "a.log", 0, 7, false);
  for (int n = 0; n < 50; ++n) write(*unlimited, "line");
  // "L line\n" has 7 bytes, so 50 lines make 350.
  EXPECT_EQ(read_file(dir / "a.log").size(), 50u * 7);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.log.1"));

  // One line reaches the limit of 4, so the second write empties the file before adding its own
  // line.
  auto no_backups = make_handler(dir / "b.log", 4, 0, false);
  write(*no_backups, "1");
  write(*no_backups, "2");
  EXPECT_EQ(read_file(dir / "b.log"), "L 2\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.log.1"));
}

// Two handlers on one file stand for two processes: each has its own
// descriptors and lock, and one must notice when the other has rotated.
TEST(ConcurrentRotatingFileHandler, SharedFileLosesNoLineAcrossRotations) {
  TempDir dir;
  const auto path = dir / "shared.log";
  auto first = make_handler(path, 64, 50, false);
  auto second = make_handler(path, 64, 50, false);
  std::string expected;
  // The writers alternate, so after one has rotated, the other's next write starts with a handle
  // to the renamed file and has to reopen the log.
  for (int n = 0; n < 100; ++n) {
    // Lines have 5 bytes up to n = 9 and 6 after that, 590 bytes in total. With files closed at 64
    // bytes or slightly more this gives 8 rotated files, well below the 50 kept, so no line is
    // dropped by age.
    const std::string text = (n % 2 ? "b" : "a") + std::to_string(n);
    write(n % 2 ? *second : *first, text);
    expected += "L " + text + "\n";
  }
  std::string all;
  // Reading from the highest number down and the live log last restores the order of writing, so a
  // lost, doubled or swapped line shows up in the comparison.
  for (int index = 50; index >= 1; --index) {
    const auto rotated = dir / ("shared.log." + std::to_string(index));
    if (std::filesystem::exists(rotated)) {
      const auto content = read_file(rotated);
      EXPECT_GE(content.size(), 64u) << rotated;  // rotated only once full
      all += content;
    }
  }
  all += read_file(path);
  EXPECT_EQ(all, expected);
}

// A member's profile folder often has a letter outside ASCII: the log, its
// lock file and the rotated files all lie in that very folder.
TEST(ConcurrentRotatingFileHandler, KeepsItsFilesInAFolderWithANonAsciiName) {
  TempDir dir;
  const auto folder = dir.path() / std::filesystem::path(u8"J\u00fcrgen-\u20ac-\u0141");
  std::filesystem::create_directories(folder);
  for (const bool gzip : {false, true}) {
    const auto path = folder / (gzip ? "gzip.log" : "info.log");
    auto handler = make_handler(path, 4, 2, gzip);
    // With a limit of 4 each line fills a file: "a" ends in number 2, "b" in number 1 and "c" in
    // the log, which gives the four names per log expected below.
    for (const char* text : {"a", "b", "c"}) write(*handler, text);
    EXPECT_EQ(read_file(path), "L c\n");
    std::filesystem::path rotated = path;
    rotated += gzip ? ".1.gz" : ".1";
    EXPECT_TRUE(std::filesystem::exists(rotated)) << rotated;
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(path_to_utf8(entry.path().filename()));
  // A directory is listed in no particular order. The comparison of the whole list also shows that
  // no ".tmp" or ".rotating" file is left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gzip.log", "gzip.log.1.gz", "gzip.log.2.gz", "gzip.log.lock", "info.log",
                                             "info.log.1", "info.log.2", "info.log.lock"}));
  // Nothing was made beside the folder under another spelling of its name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(ConcurrentRotatingFileHandler, FailsToOpenInAMissingFolder) {
  TempDir dir;
  // The handler does not create folders, so opening the lock file, its first step, already fails.
  EXPECT_THROW(make_handler(dir / "missing" / "x.log", 10, 1, false), std::system_error);
}

TEST(SyslogHandler, SendsOneDatagramPerRecord) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the handler is then told. The socket is bound
  // before anything is sent, so a datagram waits there until receive() fetches it.
  asio::ip::udp::socket receiver(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));

  SyslogHandler handler("127.0.0.1", receiver.local_endpoint().port());
  handler.set_formatter(
      std::make_unique<LogLineFormatter>(LogLayout::syslog, "Quorvex", "1.0.0", false));
  struct Case {
    spdlog::level::level_enum level;
    std::string packet;
  };
  // The explicit length keeps the final NUL, which a plain literal would lose: 4 characters of
  // priority, 13 of text and the NUL make 18.
  const Case cases[] = {
      {spdlog::level::warn, std::string("<12>Quorvex hello\0", 18)},
      {spdlog::level::critical, std::string("<10>Quorvex hello\0", 18)},
      {spdlog::level::debug, std::string("<15>Quorvex hello\0", 18)},
  };
  for (const auto& c : cases) {
    spdlog::details::log_msg msg("any", c.level, "hello");
    handler.log(msg);
    char buffer[256];
    const std::size_t n = receiver.receive(asio::buffer(buffer));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(buffer, n), c.packet);
  }
  // The top-level name "invalid" is reserved and does not resolve, so the constructor has to
  // throw.
  EXPECT_THROW(SyslogHandler("no-such-host.invalid", 514), std::system_error);
}

}  // namespace
