/*
 * Moves slow request work off the service thread onto one worker thread per lane. A posted job
 * carries the reply context saved on the calling thread, and the worker resumes that context
 * around the job. The two-step form then posts its second half back to the service thread under
 * the same context. A worker starts with a lane's first job and ends once the lane is stopped and
 * its queue is empty.
 */
#include "answer-later.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "caller-path.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-server.h"

namespace {

// Also used as thread names, which Linux limits to 15 characters plus the terminator;
// "disconnect_wait" fills that exactly, so a longer name would not be set.
const char* lane_name(service_lane lane) {
  switch (lane) {
    case service_lane::disconnect:
      return "disconnect_wait";
    case service_lane::support:
      return "support_wait";
    case service_lane::update:
      return "update_wait";
  }
  return "service_wait";
}

struct Job {
  service_reply_context context;
  std::function<void()> run;
};

// Runs work as the handler of the request that context was saved from: its answers go where the
// request's would, and the caller is the request's.
void run_in_context(const service_reply_context& context, const std::function<void()>& work) {
  service_reply_context_resume(context);
  const caller_identity caller{context.from.uid_known, context.from.uid, context.request_id};
  caller_set_current(&caller);
  try {
    work();
  } catch (const std::exception& e) {
    // Caught here because an exception leaving a thread's function would end the whole daemon.
    VLOG_E(&ld_service, "A request's later part failed: %s", e.what());
  }
  caller_set_current(nullptr);
  service_reply_context_end();
}

class Lane {
 public:
  explicit Lane(service_lane lane) : lane_(lane) {}
  ~Lane() { stop(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  bool holds_work() {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_ || !jobs_.empty();
  }

  bool post(Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The running job has already left jobs_, so busy_ adds it back: with one running and seven
    // queued, 7 + 1 reaches the limit of 8 and the next job is refused.
    if (jobs_.size() + (busy_ ? 1 : 0) >= kLaneQueueLimit) {
      VLOG_W(&ld_service, "%s: %zu requests wait already; answering this one as busy",
             lane_name(lane_), jobs_.size() + (busy_ ? 1 : 0));
      return false;
    }
    if (!worker_.joinable()) {
      stopping_ = false;
      worker_ = std::thread([this] { work(); });
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

  void stop() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
      // Moving the thread out leaves worker_ not joinable, which is how post knows to start a new
      // one. The join waits until the lock is released, because the worker needs the mutex to
      // finish its jobs.
      worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
  }

 private:
  void work() {
    ::pthread_setname_np(::pthread_self(), lane_name(lane_));
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // What the lane holds is answered even while the daemon stops: each wait is bounded.
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // Set under the same lock as the pop, so holds_work never sees a taken job as gone. The job
      // itself runs unlocked, so post and holds_work need not wait for it.
      busy_ = true;
      lock.unlock();
      run_in_context(job.context, job.run);
      lock.lock();
      busy_ = false;
    }
  }

  const service_lane lane_;
  std::mutex mutex_;  // guards jobs_, busy_, stopping_ and worker_
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// Never destroyed: a job may still run while the process exits (a program that ends without
// stopping the lanes), and its worker must not find its lane gone.
Lane& lane_of(service_lane lane) {
  // Indexed by the enum's value, so the order here must match service_lane.
  static auto* const lanes = new std::array<Lane, 3>{
      Lane(service_lane::disconnect), Lane(service_lane::support), Lane(service_lane::update)};
  return (*lanes)[static_cast<size_t>(lane)];
}

}  // namespace

bool service_answer_later(service_lane lane, std::function<void()> job) {
  return lane_of(lane).post(Job{service_reply_context_save(), std::move(job)});
}

bool service_answer_later_then(service_lane lane, std::function<void()> wait,
                               const std::function<void()>& resume) {
  const service_reply_context context = service_reply_context_save();
  // Both steps keep their own copy of the context, since the second runs after this job has
  // returned. If wait throws, resume is never posted.
  return lane_of(lane).post(Job{context, [context, wait = std::move(wait), resume]() {
                                  wait();
                                  service_server_post(
                                      [context, resume] { run_in_context(context, resume); });
                                }});
}

bool service_answer_later_holds_work(service_lane lane) { return lane_of(lane).holds_work(); }

void service_answer_later_stop() {
  for (service_lane lane :
       {service_lane::disconnect, service_lane::support, service_lane::update}) {
    lane_of(lane).stop();
  }
}
