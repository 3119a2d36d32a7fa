/*
 * Tests the log output. logOutput opens tarnwell.log owner-only and in append mode, rotates it to
 * tarnwell.log.1 once it has grown past kLogRotateBytes, and falls back to the standard error
 * output when the file cannot be opened. Records reach both the file and standard error, so the
 * tests redirect standard error through CapturedStderr. startLog installs a default logger writing
 * to the file, and a fatal signal leaves a crash report as the last text of the log.
 */
#include "desktop/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/tempdir.h"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

// Writes head, then truncate grows the file with zero bytes to exactly size, so a large log is
// made without writing every byte.
void makeFileOfSize(const std::string& path, int64_t size, std::string_view head) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << head;
  }
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Points standard error at a file for the life of the object.
class CapturedStderr {
 public:
  // Flushing first sends earlier buffered output to the old target. The saved descriptor lets the
  // destructor put standard error back.
  explicit CapturedStderr(const std::string& path) : path_(path) {
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  std::string path_;
  int saved_;
};

// A log that exceeds kLogRotateBytes by even one byte moves to tarnwell.log.1, replacing the older
// generation there, and the new record starts a fresh file; 11 is the length of "new record\n".
TEST(LogFile, RotatesOnlyWhenLargerThanFiveMiB) {
  struct Case {
    const char* name;
    int64_t size;
    bool rotated;
  } cases[] = {
      {"exactly the limit stays", kLogRotateBytes, false},
      {"one byte more rotates", kLogRotateBytes + 1, true},
      {"small log stays", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string log = tmp.path() + "/tarnwell.log";
    makeFileOfSize(log, c.size, "first line\n");
    tmp.write("tarnwell.log.1", "an older generation\n");

    auto out = logOutput(tmp.path());
    // Getting a LogFile rather than the standard error fallback shows that the file opened.
    ASSERT_TRUE(std::dynamic_pointer_cast<LogFile>(out)) << "the log file did not open";
    {
      CapturedStderr err(tmp.path() + "/stderr");
      ASSERT_TRUE(out->write("new record\n").has_value());
    }

    if (c.rotated) {
      EXPECT_EQ(fs::file_size(log), 11u);
      EXPECT_EQ(tmp.read("tarnwell.log"), "new record\n");
      EXPECT_EQ(int64_t(fs::file_size(log + ".1")), c.size);
      EXPECT_EQ(tmp.read("tarnwell.log.1").substr(0, 11), "first line\n");
    } else {
      EXPECT_EQ(int64_t(fs::file_size(log)), c.size + 11);
      EXPECT_EQ(tmp.read("tarnwell.log.1"), "an older generation\n");
    }
  }
}

TEST(LogFile, RecordsGoToStandardErrorAndTheOwnerOnlyFile) {
  TempDir tmp;
  auto out = logOutput(tmp.path());
  ASSERT_TRUE(std::dynamic_pointer_cast<LogFile>(out));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/tarnwell.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // At Info the logger drops debug records. Each remaining record is a key=value line that begins
  // with time=; values containing spaces are quoted, and an Error value prints as its message.
  Logger logger(logSink(out), Level::Info);
  {
    CapturedStderr err(tmp.path() + "/stderr");
    logger.info("drive started over", {{"root", "Documents"}});
    logger.debug("quiet");
    logger.warn("sync pass failed", {{"err", Error("no route")}});
  }
  std::string file = tmp.read("tarnwell.log");
  EXPECT_EQ(file, tmp.read("stderr"));
  EXPECT_NE(file.find(" level=INFO msg=\"drive started over\" root=Documents\n"), std::string::npos) << file;
  EXPECT_NE(file.find(" level=WARN msg=\"sync pass failed\" err=\"no route\"\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("quiet"), std::string::npos);
  EXPECT_EQ(file.rfind("time=", 0), 0u);

  // A second start appends.
  out.reset();
  auto again = logOutput(tmp.path());
  {
    CapturedStderr err(tmp.path() + "/stderr");
    ASSERT_TRUE(again->write("third\n").has_value());
  }
  EXPECT_EQ(tmp.read("tarnwell.log"), file + "third\n");
}

TEST(LogFile, FallsBackToStandardErrorWhenTheFileCannotOpen) {
  TempDir tmp;
  fs::create_directory(tmp.path() + "/tarnwell.log");
  // A directory in place of tarnwell.log, or a folder that does not exist, gives the shared
  // standard error output, and the directory is left as it was.
  auto out = logOutput(tmp.path());
  EXPECT_EQ(out, stderrOutput());
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/tarnwell.log"));
  EXPECT_EQ(logOutput(tmp.path() + "/missing"), stderrOutput());
}

// Dies the way a crash does, after the log was started as the program's start-up does it.
[[noreturn]] void crashWithLog(const std::string& dir, int how) {
  startLog(dir, Level::Info);
  defaultLogger()->info("before the crash");
  if (how == SIGSEGV) {
    // Reading the address from a volatile variable stops the compiler from treating the null write
    // as known undefined behaviour and removing it.
    static volatile uintptr_t zero = 0;
    *reinterpret_cast<volatile int*>(zero) = 1;
  }
  if (how == SIGABRT) std::abort();
  ::raise(how);
  // This is reached only if the signal did not end the process, so the test sees an exit instead
  // of the signal.
  std::_Exit(4);
}

TEST(LogFile, StartLogMakesTheDefaultLoggerWriteToTheFile) {
  // The previous default logger is put back before each temporary folder goes away.
  auto previous = defaultLogger();
  for (Level level : {Level::Info, Level::Debug}) {
    SCOPED_TRACE(levelName(level));
    TempDir tmp;
    {
      CapturedStderr err(tmp.path() + "/stderr");
      auto logger = startLog(tmp.path(), level);
      EXPECT_EQ(defaultLogger(), logger);
      defaultLogger()->debug("mark in sync", {{"path", "a b.txt"}});
      defaultLogger()->info("transfer");
      setDefaultLogger(previous);
    }
    std::string file = tmp.read("tarnwell.log");
    EXPECT_NE(file.find("level=INFO msg=transfer\n"), std::string::npos) << file;
    // The debug record is written only when startLog was given Debug.
    EXPECT_EQ(file.find("level=DEBUG msg=\"mark in sync\" path=\"a b.txt\"\n") != std::string::npos,
              level == Level::Debug)
        << file;
  }
}

TEST(LogFileDeathTest, FatalSignalLeavesAReportAtTheEndOfTheLog) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // After writing its report, the handler must still let the process die by the same signal.
    EXPECT_EXIT(crashWithLog(tmp.path(), c.sig), testing::KilledBySignal(c.sig), "fatal signal");
    std::string log = tmp.read("tarnwell.log");
    auto before = log.find("msg=\"before the crash\"");
    auto report = log.find("fatal signal " + std::to_string(c.sig) + " (" + c.name + ")");
    ASSERT_NE(before, std::string::npos) << log;
    ASSERT_NE(report, std::string::npos) << log;
    EXPECT_LT(before, report);
    auto trace = log.find("backtrace:\n", report);
    ASSERT_NE(trace, std::string::npos) << log;
    // At least one frame between the heading and the end line.
    auto end = log.find("end of crash report\n", trace);
    ASSERT_NE(end, std::string::npos) << log;
    // "backtrace:\n" is 11 characters, so an end line starting more than 12 characters after it
    // leaves text for at least one frame; "end of crash report\n" is 20 characters, so the report
    // must end the file.
    EXPECT_GT(end, trace + 12) << log;
    EXPECT_EQ(end + 20, log.size()) << log;
  }
}

}  // namespace
}  // namespace tarnwell::desktop
