// Fixtures of the posture tests (core/posture and apps/posture-worker): the stand-in
// framework's fixture documents and trace files, shell children, and a private /var/log for
// programs that log there by default.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "recording_logger.h"

namespace posture_test {

using vesk::test::RecordingLogger;

// Points the stand-in framework at a fixture document (written to `path`) and a trace file for
// the rest of the test process; set before the framework is set up.
void use_fixture(const std::string& path, const std::string& document);
void use_fixture_file(const std::string& path);
void use_trace(const std::string& path);
// The trace's lines that start with the prefix ("invoke", "setup", "teardown").
std::vector<std::string> trace_lines(const std::string& path, const std::string& prefix);

// An executable /bin/sh script.
void write_script(const std::string& path, const std::string& body);

// Process ids of this process's children that are zombies.
std::vector<int> zombie_children();

// Runs fn in a forked child with a mount namespace of its own and an empty tmpfs on /var/log,
// so programs that log there by default leave nothing behind. Needs root.
std::string run_with_private_var_log(const std::function<std::string()>& fn);

std::string fixture(const std::string& name);

}  // namespace posture_test
