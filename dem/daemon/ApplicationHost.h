// The monitoring daemon's small runtime frame: one process-wide host owning one I/O context, the
// process's IPC manager and log manager and a list of applications, which it starts, runs on the
// calling thread and shuts down when the context returns.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "IIpc.h"
#include "ILogger.h"

namespace vesk::platform {

class ApplicationHost;

// An application of the host. Always owned by shared pointers; constructed by the host's
// createApplication, which calls init right after.
class Application : public std::enable_shared_from_this<Application> {
 public:
  Application(ApplicationHost& host, std::string name);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  virtual void init() = 0;
  virtual void start() = 0;
  // Called at the end of the host's run and by its stop, so it may run more than once.
  virtual void shutdown() = 0;
  virtual ~Application();

  const std::string& name() const { return name_; }

 protected:
  ApplicationHost& host_;
  std::string name_;
  std::shared_ptr<rt::ILogger> logger_;  // may be empty: the host has no log manager
};

class ApplicationHost {
 public:
  virtual ~ApplicationHost();
  ApplicationHost(const ApplicationHost&) = delete;
  ApplicationHost& operator=(const ApplicationHost&) = delete;

  // The process-wide host of type T: the living one (whatever name it was made with), or a new
  // one when none lives. The process keeps only a weak reference. Throws std::runtime_error when
  // the living host is of another type.
  template <typename T>
  static std::shared_ptr<T> create(const std::string& name);

  // Constructs the application with this host as its first argument, appends it to the list and
  // calls its init.
  template <typename T, typename... Args>
  std::shared_ptr<T> createApplication(Args&&... args) {
    auto application = std::make_shared<T>(*this, std::forward<Args>(args)...);
    applications_.push_back(application);
    application->init();
    return application;
  }
  void removeApplication(const Application* application);

  // Takes the "host" logger from the log manager.
  virtual void init();
  virtual std::string name() const { return name_; }
  // Starts every application, runs the I/O context on this thread until it has no more work
  // or is stopped, then shuts every application down and lets go of it. What a start, a
  // handler or a shutdown throws is logged, not passed on: the daemon keeps serving.
  virtual void run();
  // Shuts every application down on this thread, then stops the I/O context.
  virtual void stop();
  std::shared_ptr<IIpc> getIpc() const { return ipc_; }
  std::shared_ptr<rt::ILogManager> getLogManager() const { return log_manager_; }
  rt::ILogger* logger() const { return logger_.get(); }

  void setIpc(std::shared_ptr<IIpc> ipc) { ipc_ = std::move(ipc); }
  void setLogManager(std::shared_ptr<rt::ILogManager> manager) {
    log_manager_ = std::move(manager);
  }
  boost::asio::io_context& ioContext() { return *io_; }

 protected:
  explicit ApplicationHost(std::string name) : name_(std::move(name)) {}

 private:
  // Runs fn, logging what it throws under the operation's name.
  template <typename Fn>
  void guarded(const char* operation, Fn&& fn);

  // Destroyed last, by the destructor itself: handlers still queued in it may hold the last
  // reference to an application, whose destruction then still finds the host whole.
  std::optional<boost::asio::io_context> io_{std::in_place};
  std::vector<std::shared_ptr<Application>> applications_;
  std::shared_ptr<IIpc> ipc_;
  std::shared_ptr<rt::ILogManager> log_manager_;
  std::shared_ptr<rt::ILogger> logger_;
  std::string name_;

  static std::mutex instance_mutex_;
  static std::weak_ptr<ApplicationHost> instance_;  // guarded by instance_mutex_
};

namespace impl {

// The host type of the daemon: a console program.
class ConsoleApplicationHost : public ApplicationHost {
 public:
  explicit ConsoleApplicationHost(std::string name) : ApplicationHost(std::move(name)) {}
};

}  // namespace impl

template <typename T>
std::shared_ptr<T> ApplicationHost::create(const std::string& name) {
  std::lock_guard lock(instance_mutex_);
  if (std::shared_ptr<ApplicationHost> living = instance_.lock()) {
    if (auto typed = std::dynamic_pointer_cast<T>(living)) return typed;
    throw std::runtime_error(
        "ApplicationHost::create: requested different type from the existing instance");
  }
  // The constructor is protected: the host is made only here.
  struct Made : T {
    explicit Made(std::string host_name) : T(std::move(host_name)) {}
  };
  std::shared_ptr<T> host = std::make_shared<Made>(name);
  instance_ = host;
  return host;
}

}  // namespace vesk::platform
