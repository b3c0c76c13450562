// The journal logger: one line per call on the right stream, whatever the
// message holds.
#include "base/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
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
  int out_fd() const { return out_[1]; }
  int err_fd() const { return err_[1]; }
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

// JOURNAL_STREAM as systemd sets it for the stream the journal reads.
std::string StreamId(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

class ScopedJournalStream {
 public:
  explicit ScopedJournalStream(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old;
    if (value) {
      setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  ~ScopedJournalStream() {
    if (old_) {
      setenv("JOURNAL_STREAM", old_->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  std::optional<std::string> old_;
};

// On the journal's own stream a line starts with its priority, which the
// journal strips; the text after it is the same wherever it goes. Only the
// descriptor JOURNAL_STREAM names is that stream.
TEST(JournaldLogger, PriorityOnlyOnTheJournalsStream) {
  Streams s;
  int other = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const std::string otherId = StreamId(other);
  close(other);
  const std::string errId = StreamId(s.err_fd());
  const std::string plainOut = "info\n\\x3c0>x\n";
  const std::string plainErr = "WARNING: warn\nERROR: error\n";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string out, err;
  } cases[] = {
      {"no journal", std::nullopt, plainOut, plainErr},
      {"standard error", errId, plainOut, "<4>WARNING: warn\n<3>ERROR: error\n"},
      {"standard output", StreamId(s.out_fd()), "<6>info\n<6>\\x3c0>x\n", plainErr},
      {"another stream", otherId, plainOut, plainErr},
      {"same inode, other device", "999999" + errId.substr(errId.find(':')), plainOut, plainErr},
      {"not numbers", "dev:ino", plainOut, plainErr},
      {"trailing text", errId + "x", plainOut, plainErr},
      {"empty", "", plainOut, plainErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedJournalStream env(c.env);
    JournaldLogger log = s.logger();
    log.Info("info");
    log.Info("<0>x");
    log.Warning("warn");
    log.Error("error");
    EXPECT_EQ(s.out(), c.out);
    EXPECT_EQ(s.err(), c.err);
  }
  // systemd gives a service one stream for both: every line with its own.
  ScopedJournalStream env(StreamId(s.out_fd()));
  JournaldLogger both(s.out_fd(), s.out_fd());
  both.Info("info");
  both.Warning("warn");
  both.Error("error");
  EXPECT_EQ(s.out(), "<6>info\n<4>WARNING: warn\n<3>ERROR: error\n");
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
