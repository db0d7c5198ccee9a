// vesk-test-sweep <run root>: the last step of a test run. Removes the run's root with every
// file the run's processes left in it, and the namespaces of test processes that are gone.
#include <filesystem>
#include <iostream>

#include "test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vesk-test-sweep <run root>\n";
    return 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(argv[1], ec);
  if (ec) {
    std::cerr << "vesk-test-sweep: " << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  if (vesk::test::is_root()) vesk::test::sweep_stale_namespaces();
  return 0;
}
