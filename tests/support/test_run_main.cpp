// vesk-test-run: the run's root of a ctest run (test_run_root()), for the steps ctest itself
// starts. Each names the build tree's folder of runs; the run is the ctest process that started
// this program.
//
//   vesk-test-run begin RUNS         makes the run's root (the first step of a run) and removes
//                                    what ended runs left
//   vesk-test-run end RUNS           removes the run's root with every file the run's processes
//                                    left in it, what ended runs left, and the namespaces of
//                                    test processes that are gone (the last step of a run)
//   vesk-test-run exec RUNS CMD ...  runs CMD with the run's root as its TMPDIR and
//                                    VESK_TEST_RUN_ROOT (tests that are scripts)
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "test_support.h"

namespace {

int usage() {
  std::cerr << "usage: vesk-test-run begin|end RUNS | vesk-test-run exec RUNS COMMAND [ARG...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string step = argv[1], runs = argv[2];
  const std::string root = vesk::test::run_root_of_parent(runs);
  if (root.empty()) {
    std::cerr << "vesk-test-run: cannot name the run of process " << getppid() << "\n";
    return 1;
  }
  std::error_code ec;
  if (step == "begin" && argc == 3) {
    vesk::test::sweep_ended_runs(runs);
    std::filesystem::create_directories(root, ec);
  } else if (step == "end" && argc == 3) {
    std::filesystem::remove_all(root, ec);
    vesk::test::sweep_ended_runs(runs);
    if (vesk::test::is_root()) vesk::test::sweep_stale_namespaces();
  } else if (step == "exec" && argc > 3) {
    std::filesystem::create_directories(root, ec);
    if (!ec && (setenv("VESK_TEST_RUN_ROOT", root.c_str(), 1) != 0 ||
                setenv("TMPDIR", root.c_str(), 1) != 0)) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (!ec) {
      execvp(argv[3], argv + 3);
      std::cerr << "vesk-test-run: " << argv[3] << ": " << std::strerror(errno) << "\n";
      return 127;
    }
  } else {
    return usage();
  }
  if (ec) {
    std::cerr << "vesk-test-run: " << root << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
