// Start to first frame: from the exec of vesk-client-ui to the map of its window on an X
// server (Xvfb, no window manager, a private session bus), with the test UI as the UI
// bundle and the system's app-indicator library. Each iteration is one process start.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string read_line(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    FILE* f = std::fopen(path.c_str(), "r");
    char line[512] = {};
    const bool got = f != nullptr && std::fgets(line, sizeof(line), f) != nullptr;
    if (f != nullptr) std::fclose(f);
    if (got && std::strchr(line, '\n') != nullptr) {
      *std::strchr(line, '\n') = '\0';
      return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

pid_t spawn(const std::string& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

void end(pid_t pid) {
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

bool is_runner_window(Display* display, Window window) {
  char* name = nullptr;
  const bool ours = XFetchName(display, window, &name) != 0 && name != nullptr &&
                    std::strcmp(name, "Vesk SDP") == 0;
  if (name != nullptr) XFree(name);
  return ours;
}

void BM_StartToFirstFrame(benchmark::State& state) {
  char dir_template[] = "/tmp/vesk-ui-bench.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const pid_t xvfb = spawn("exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>" + dir +
                           "/display 2>/dev/null");
  const std::string display_name = ":" + read_line(dir + "/display");
  const pid_t bus =
      spawn("exec dbus-daemon --session --nofork --print-address=3 3>" + dir + "/bus");
  const std::string bus_address = read_line(dir + "/bus");
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr || bus_address.empty()) {
    state.SkipWithError("no X server or session bus");
    end(bus);
    end(xvfb);
    return;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  const std::string command = "exec env DISPLAY=" + display_name + " DBUS_SESSION_BUS_ADDRESS='" +
                              bus_address +
                              "' GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory " +
                              VESK_UI_BUNDLE "/vesk-client-ui >/dev/null 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t runner = spawn(command);
    bool mapped = false;
    while (!mapped) {
      XEvent event;
      XNextEvent(display, &event);
      mapped = event.type == MapNotify && is_runner_window(display, event.xmap.window);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    end(runner);
  }
  XCloseDisplay(display);
  end(bus);
  end(xvfb);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
