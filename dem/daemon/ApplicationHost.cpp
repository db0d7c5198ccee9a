#include "ApplicationHost.h"

#include <algorithm>
#include <exception>

#include "DemLog.h"

namespace vesk::platform {

std::mutex ApplicationHost::instance_mutex_;
std::weak_ptr<ApplicationHost> ApplicationHost::instance_;

Application::Application(ApplicationHost& host, std::string name)
    : host_(host), name_(std::move(name)) {
  if (const auto manager = host_.getLogManager()) logger_ = manager->getLogger(name_.c_str());
}

Application::~Application() {
  host_.removeApplication(this);
  logger_.reset();
}

ApplicationHost::~ApplicationHost() {
  if (!io_->stopped()) io_->stop();
  name_.clear();
  logger_.reset();
  log_manager_.reset();
  ipc_.reset();
  applications_.clear();
  io_.reset();
}

void ApplicationHost::removeApplication(const Application* application) {
  const auto found = std::find_if(applications_.begin(), applications_.end(),
                                  [&](const auto& entry) { return entry.get() == application; });
  if (found != applications_.end()) applications_.erase(found);
}

void ApplicationHost::init() {
  if (log_manager_) logger_ = log_manager_->getLogger("host");
}

template <typename Fn>
void ApplicationHost::guarded(const char* operation, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    DEM_LOG_IN(operation, logger_, err, "{} failed: {}", operation, e.what());
  } catch (...) {
    DEM_LOG_IN(operation, logger_, err, "{} failed with an unknown exception", operation);
  }
}

void ApplicationHost::run() {
  std::vector<std::shared_ptr<Application>> started = applications_;
  for (const auto& application : started) guarded("start", [&] { application->start(); });
  started.clear();  // the host's list stays the only owner it was
  // A handler that throws leaves run(); the context is resumed where it stopped, so one
  // faulty handler costs one event, not the daemon.
  for (bool done = false; !done;) {
    guarded("run", [&] {
      io_->run();
      done = true;
    });
  }
  // By index: a shutdown may destroy other applications, whose destructors edit the list.
  for (size_t i = 0; i < applications_.size(); ++i) {
    std::shared_ptr<Application> application = applications_[i];
    if (!application) continue;
    guarded("shutdown", [&] { application->shutdown(); });
    if (i < applications_.size() && applications_[i] == application) applications_[i].reset();
    application.reset();  // the host may have been its last owner
  }
}

void ApplicationHost::stop() {
  const std::vector<std::shared_ptr<Application>> running = applications_;
  for (const auto& application : running) {
    if (application) guarded("shutdown", [&] { application->shutdown(); });
  }
  io_->stop();
}

}  // namespace vesk::platform
