/*
 * Feeds word lists to parseCommandLine and checks the filled record, both output streams and the
 * returned flag, which is true when the program should end instead of going on. The configuration
 * directory cases build their files in a temporary directory, since the parser looks for them on
 * disk. The last test runs the built program itself, to see its exit status and that a run ending
 * early leaves no log file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "TunnelApi.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

struct Parsed {
  bool end;
  CommandLineArguments args;
  std::string out;
  std::string err;
};

// The argument pointers borrow from words, so the program name is inserted before they are taken:
// inserting later would move the strings and leave the pointers dangling.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "vesk-demd");
  std::vector<const char*> argv;
  argv.reserve(words.size());
  for (const std::string& word : words) argv.push_back(word.c_str());
  Parsed parsed{};
  std::ostringstream out, err;
  parsed.end = parseCommandLine(static_cast<int>(argv.size()), argv.data(), parsed.args, out, err);
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

TEST(DemdCommandLine, OptionsFillTheRecordAndBadOnesEndWithAnError) {
  const Parsed all = parse({"--debug", "--standalone", "--log-file=/tmp/x.log"});
  EXPECT_FALSE(all.end);
  EXPECT_TRUE(all.args.debug);
  EXPECT_TRUE(all.args.standalone);
  EXPECT_EQ(all.args.log_file, "/tmp/x.log");
  EXPECT_EQ(all.out + all.err, "");

  const Parsed none = parse({});
  EXPECT_FALSE(none.end);
  EXPECT_FALSE(none.args.debug || none.args.standalone);
  EXPECT_EQ(none.args.log_file, "");
  // An empty configuration directory is not examined.
  EXPECT_FALSE(parse({"--config-path", ""}).end);

  // In turn: an unknown option, a missing value, a value given to a flag, an unknown short option,
  // and an option given twice.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--bogus"},
                                              {"--log-file"},
                                              {"--debug=yes"},
                                              {"-x"},
                                              {"--log-file", "a", "--log-file", "b"}}) {
    const Parsed parsed = parse(bad);
    EXPECT_TRUE(parsed.end) << bad[0];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(parsed.err.rfind("Error: ", 0), 0u) << parsed.err;
    EXPECT_EQ(parsed.out, "");
  }

  const Parsed help = parse({"--debug", "--help", "--bogus-is-not-reached=1"});
  EXPECT_TRUE(help.end);
  EXPECT_NE(help.err.find("Error: "), std::string::npos);  // the parse fails before help
  const Parsed help_only = parse({"--standalone", "--help"});
  EXPECT_TRUE(help_only.end);
  EXPECT_EQ(help_only.out.rfind("Allowed options:\n", 0), 0u) << help_only.out;
  EXPECT_NE(help_only.out.find("--config-path arg"), std::string::npos);
  EXPECT_NE(help_only.out.find("Run in standalone mode - no need for SDP service"),
            std::string::npos);
}

TEST(DemdCommandLine, AConfigurationDirectoryNamesOnlyTheFirstMissingFile) {
  vesk::test::TempDir dir;
  const std::string api = std::string(tunnelApiSetting());
  // The expected text carries the quoted path and the host from tunnelApiSetting(), so it follows
  // a change of that setting.
  const std::string missing_config = "Error: Configuration file not found: \"" + dir.path() +
                                     "/dem_configuration.json\"\ncopy from: https://" + api +
                                     "/dem_configuration.json\n";
  // With the office file in place, the probing configuration is the one missing.
  vesk::test::write_file(dir.file("office_info.json"), "{}");
  Parsed parsed = parse({"--config-path", dir.path()});
  EXPECT_TRUE(parsed.end);
  EXPECT_EQ(parsed.err, missing_config);

  // Without standalone as well; and only existence counts: a directory of the name will do.
  std::filesystem::remove(dir.file("office_info.json"));
  std::filesystem::create_directory(dir.file("dem_configuration.json"));
  parsed = parse({"--config-path=" + dir.path(), "--standalone"});
  EXPECT_TRUE(parsed.end);
  EXPECT_EQ(parsed.err, "Error: Configuration file not found: \"" + dir.path() +
                            "/office_info.json\"\ncopy from: https://" + api +
                            "/office_info.json\n");

  // Both names now exist, one as a directory, so the parse lets the program go on.
  vesk::test::write_file(dir.file("office_info.json"), "{}");
  parsed = parse({"--config-path", dir.path()});
  EXPECT_FALSE(parsed.end);
  EXPECT_EQ(parsed.args.config_directory, dir.path());

  // A quote in the path is escaped as a quoted insertion does it.
  const std::string odd = dir.file("a\"b");
  // The new directory is empty, so the error names its path: a"b must show up as a\"b.
  std::filesystem::create_directory(odd);
  parsed = parse({"--config-path", odd});
  EXPECT_NE(parsed.err.find("\"" + dir.path() + "/a\\\"b/dem_configuration.json\""),
            std::string::npos)
      << parsed.err;
}

// Help ends with status 1, the same as a bad option, so a caller cannot tell the two apart by
// status.
TEST(DemdCommandLine, TheProgramEndsWithOneForHelpAndMakesNoLogFile) {
  vesk::test::TempDir dir;
  const std::string log = dir.file("demd.log");
  std::string output;
  EXPECT_EQ(vesk::test::run_command(std::string(VESK_DEMD) + " --help --log-file " + log, &output),
            1);
  EXPECT_NE(output.find("Allowed options"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(log));

  EXPECT_EQ(vesk::test::run_command(std::string(VESK_DEMD) + " --what", &output), 1);
  EXPECT_EQ(output.rfind("Error: ", 0), 0u) << output;
}

}  // namespace
}  // namespace vesk::dem
