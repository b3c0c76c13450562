// The journal logger: one line per call on the right stream, whatever the
// message holds.
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/text.h"

namespace quillmere::base {
namespace {

// Both streams of a JournaldLogger, read back after the calls.
class Streams {
 public:
  Streams() {
    EXPECT_EQ(pipe2(out_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_, O_CLOEXEC), 0);
    // Room for the longest lines below without a reader running.
    fcntl(out_[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(err_[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~Streams() {
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) close(fd);
  }
  JournaldLogger logger() { return JournaldLogger(out_[1], err_[1]); }
  std::string out() { return Drain(out_[0]); }
  std::string err() { return Drain(err_[0]); }

 private:
  static std::string Drain(int fd) {
    std::string all;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, n);
    return all;
  }
  int out_[2], err_[2];
};

TEST(JournaldLogger, StreamsAndPrefixes) {
  Streams s;
  JournaldLogger log = s.logger();
  log.Info("info line");
  log.Warning("warn line");
  log.Error("error line");
  EXPECT_EQ(s.out(), "info line\n");
  EXPECT_EQ(s.err(), "WARNING: warn line\nERROR: error line\n");
}

// A message that a caller failed to quote, or an error that joins several
// causes one per line, still makes exactly one line, and an information line
// cannot claim a journal priority.
TEST(JournaldLogger, EveryCallIsOneLine) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"id=x\nERROR: forged line\n<0>emerg", R"(id=x\nERROR: forged line\n<0>emerg)"},
      {"<0>emerg", R"(\x3c0>emerg)"},
      {"first cause\nsecond cause", R"(first cause\nsecond cause)"},
      {"cr\rls\u2028nel\u0085bad\xff", R"(cr\rls\u2028nel\u0085bad\xff)"},
      {"quoted \"id\\n\" stays", "quoted \"id\\n\" stays"},
  };
  Streams s;
  JournaldLogger log = s.logger();
  std::string wantOut, wantErr;
  for (const auto& c : cases) {
    log.Info(c.msg);
    log.Warning(c.msg);
    wantOut += c.want + "\n";
    wantErr += "WARNING: " + (c.want.starts_with(R"(\x3c)") ? c.msg : c.want) + "\n";
  }
  EXPECT_EQ(s.out(), wantOut);
  EXPECT_EQ(s.err(), wantErr);
}

// The journal would split a longer line into several entries.
TEST(JournaldLogger, LongMessagesAreCut) {
  Streams s;
  JournaldLogger log = s.logger();
  log.Error(std::string(kMaxLogLineBytes, 'a'));
  log.Error(std::string(kMaxLogLineBytes + 1, 'b'));
  log.Error(std::string(kMaxLogLineBytes, '\n'));
  std::string err = s.err();
  EXPECT_EQ(err,
            "ERROR: " + std::string(kMaxLogLineBytes, 'a') + "\n" +
                "ERROR: " + std::string(kMaxLogLineBytes, 'b') + "...\n" + "ERROR: " +
                std::string(TruncateUTF8(EscapeNonPrintable(std::string(kMaxLogLineBytes, '\n')),
                                         kMaxLogLineBytes)) +
                "...\n");
}

}  // namespace
}  // namespace quillmere::base
