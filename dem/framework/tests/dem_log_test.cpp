// DEM_LOG into the daemon's own log, through the logger interface the log manager hands out.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DemLog.h"

namespace vesk::dem {
namespace {

// One received line. The strings are copies, because the text is formatted in a buffer that ends
// with the log call.
struct Written {
  rt::LogLevel level;
  std::string function;
  std::string text;
};

class RecordingLogger : public rt::ILogger {
 public:
  // The attribute counts the implicit this as argument 1, so fmt is the fifth and the variadic
  // arguments start at the sixth.
  void log(rt::LogLevel level, const char* func, int, const char* fmt, ...) override
      __attribute__((format(printf, 5, 6))) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    // Cuts a longer text at 255 characters plus the terminator.
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    lines.push_back({level, func, text});
  }
  std::vector<Written> lines;
};

class ThrowingLogger : public rt::ILogger {
 public:
  void log(rt::LogLevel, const char*, int, const char*, ...) override {
    throw std::runtime_error("disk full");
  }
};

// The expected lines contain this function's name, so renaming it means changing them too.
void writeEveryLevel(const std::shared_ptr<rt::ILogger>& logger) {
  DEM_LOG(logger, trace, "t {}", 1);
  DEM_LOG(logger, debug, "d {}", 2);
  DEM_LOG(logger, info, "i {}", 3);
  DEM_LOG(logger, warn, "w {}", 4);
  DEM_LOG(logger, err, "e {}", 5);
  DEM_LOG(logger, critical, "c {}", 6);
}

TEST(DemLog, TheDaemonsLoggerGetsEachLineAtItsLevelInItsFunctionsName) {
  auto recording = std::make_shared<RecordingLogger>();
  writeEveryLevel(recording);
  // Six levels meet five here: err and critical both arrive as Error, and trace arrives as
  // Verbose.
  const std::vector<Written> expected = {
      {rt::LogLevel::Verbose, "writeEveryLevel", "t 1"},
      {rt::LogLevel::Debug, "writeEveryLevel", "d 2"},
      {rt::LogLevel::Info, "writeEveryLevel", "i 3"},
      {rt::LogLevel::Warning, "writeEveryLevel", "w 4"},
      {rt::LogLevel::Error, "writeEveryLevel", "e 5"},
      {rt::LogLevel::Error, "writeEveryLevel", "c 6"},
  };
  // Fatal on a mismatch, since the loop indexes both vectors by the expected size.
  ASSERT_EQ(recording->lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recording->lines[i].level, expected[i].level) << i;
    EXPECT_EQ(recording->lines[i].function, expected[i].function) << i;
    EXPECT_EQ(recording->lines[i].text, expected[i].text) << i;
  }

  // A named operation, through a plain pointer; a "%" in the text is text, not a directive.
  recording->lines.clear();
  rt::ILogger* plain = recording.get();
  // If the finished text were passed on as the printf format, its "%s" would read an argument that
  // does not exist.
  DEM_LOG_IN("handle_data_received", plain, warn, "Received data: {}", "100%s done");
  ASSERT_EQ(recording->lines.size(), 1u);
  EXPECT_EQ(recording->lines[0].function, "handle_data_received");
  EXPECT_EQ(recording->lines[0].text, "Received data: 100%s done");
}

// Covers an empty shared pointer, a null plain pointer and a logger that throws on every call; in
// no case may an exception reach the code that logs.
TEST(DemLog, NoLoggerOrAFailingOneCostsTheLineOnly) {
  const std::shared_ptr<rt::ILogger> none;
  EXPECT_NO_THROW(writeEveryLevel(none));
  rt::ILogger* null = nullptr;
  EXPECT_NO_THROW(DEM_LOG(null, info, "x"));
  EXPECT_NO_THROW(writeEveryLevel(std::make_shared<ThrowingLogger>()));
}

}  // namespace
}  // namespace vesk::dem
