// The manager's upload thread ("TelemetryMgrUpload"), its flush and its one HTTPS POST.
//
// A report leaves the manager as a packed batch that stays until the service answers 2xx: a
// failed batch is offered again after a growing wait (PendingBatch), and events recorded
// meanwhile wait behind it, bounded by the queue limit with the oldest dropped first. A batch
// the service refuses at each of its offers is given up, so that later ones go out.
#include <pthread.h>

#include <chrono>
#include <exception>

#include "TelemetryMgr.h"
#include "vesk-unique.h"

namespace vesk::vesklib {

namespace {

// Without a wake the loop looks at its timers once per period, so an interval or retry time that
// runs out in between is noticed up to ten seconds late.
constexpr auto kPassPeriod = std::chrono::seconds(10);
// The name the loop's lines carry.
constexpr char kLoopName[] = "uploadDataThreadProc";

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

TelemetryMgr::~TelemetryMgr() { stopUploadThread(); }

bool TelemetryMgr::initTelemetryMgr(StartCallback callback) {
  if (running_) {
    VLOG_W(log_, "%s: the upload thread is already running", __func__);
    return false;
  }
  // A thread that ended on its own is released before the next one starts.
  if (thread_.joinable()) thread_.join();
  start_callback_ = std::move(callback);
  // Raised before the thread is created: a thread that ended at once would set it to false, and
  // raising it afterwards would undo that.
  running_ = true;
  try {
    thread_ =
        std::thread([this, stop = stop_source_.get_token()] { uploadDataThreadProcSafe(stop); });
  } catch (...) {
    running_ = false;
    throw;
  }
  VLOG_I(log_, "%s: succeeded to initialize", __func__);
  return true;
}

// Asks for the stop without joining. The waits on wake_ and flush_done_ are given the token and
// end with it; a transfer under way is not, and runs until it finishes or times out.
void TelemetryMgr::cleanupTelemetryMgr() {
  VLOG_I(log_, "%s: cleanup", __func__);
  stop_source_.request_stop();
  flush_done_.notify_all();
}

void TelemetryMgr::stopUploadThread() {
  cleanupTelemetryMgr();
  // Keeps two callers from joining the same thread at once: the second finds it no longer
  // joinable. The id test covers a call made on the upload thread, which cannot join itself. The
  // caller must not hold *lock_, since the thread takes it before it ends.
  std::lock_guard<std::mutex> joining(join_lock_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TelemetryMgr::wakeUploadThread() {
  // The flag changes under the lock, so the wake cannot fall between the loop's test of it and the
  // wait. The pass it causes still has to get through uploadDue.
  std::lock_guard<std::mutex> guard(*lock_);
  wake_requested_ = true;
  wake_.notify_all();
}

bool TelemetryMgr::queueEmpty() const { return storage_.eventCount() == 0 && pending_.empty(); }

bool TelemetryMgr::isIdle() const { return currentState() == 1; }

// Books the declined flush as an upload that started and completed without success, because
// flushNow waits for last_completed_id_ to pass the count it saw. With 4 uploads started, both
// counters become 5 and the waiter returns false without sitting out its timeout. Needs the lock
// held.
void TelemetryMgr::declineFlush() {
  last_result_ = false;
  uploads_started_ += 1;
  last_completed_id_ = uploads_started_;
  flush_done_.notify_all();
}

void TelemetryMgr::uploadDataThreadProcSafe(const std::stop_token& stop) {
  pthread_setname_np(pthread_self(), "TelemetryMgrUpl");  // the kernel keeps 15 characters
  try {
    // An exception that left the thread function would end the process. Unwinding also releases
    // the loop's lock, so the block below can take it.
    uploadDataThreadProc(stop);
  } catch (const std::exception& e) {
    VLOG_E(log_, "%s: exception: %s", "uploadDataThreadProcSafe", e.what());
  } catch (...) {
    VLOG_E(log_, "%s: unexpected exception", "uploadDataThreadProcSafe");
  }
  {
    std::lock_guard<std::mutex> guard(*lock_);
    running_ = false;
  }
  flush_done_.notify_all();
}

void TelemetryMgr::uploadDataThreadProc(const std::stop_token& stop) {
  VLOG_I(log_, "%s: started", __func__);
  if (start_callback_) start_callback_(log_);
  last_success_time_ = clock_->uptimeSeconds();

  std::unique_lock<std::mutex> guard(*lock_);
  for (;;) {
    if (!stop.stop_requested()) {
      const auto deadline = std::chrono::steady_clock::now() + kPassPeriod;
      wake_.wait_until(guard, stop, deadline,
                       [this] { return flush_requested_ || wake_requested_; });
    }
    if (stop.stop_requested()) {
      VLOG_I(log_, "%s: telemetry has been stopped", __func__);
      break;
    }
    // Both flags are taken down before the pass. A request that comes while offerBatch has
    // released the lock raises its flag again and ends the next wait at once.
    wake_requested_ = false;
    const bool flush = flush_requested_;
    flush_requested_ = false;
    uploadPass(guard, flush, stop);
    ++passes_;
  }
  guard.unlock();
  VLOG_I(log_, "%s: exited", __func__);
}

bool TelemetryMgr::uploadEnabled(bool idle) const {
  if (telemetry_state_ == 1) {
    VLOG_V(log_, "%s: telemetry has been disabled", kLoopName);
    return false;
  }
  if (telemetry_state_ == 2 && idle) {
    VLOG_V(log_, "%s: telemetry upload has been disabled on idle", kLoopName);
    return false;
  }
  return true;
}

bool TelemetryMgr::uploadDue(bool flush, bool idle) const {
  const uint32_t now = clock_->uptimeSeconds();
  if (!pending_.empty()) {
    if (!flush && !pending_.due(now)) {
      VLOG_V(log_, "%s: telemetry upload waits to be retried: %u sec left", kLoopName,
             pending_.secondsLeft(now));
      return false;
    }
    return true;
  }
  const uint32_t elapsed = now - last_success_time_;
  const uint32_t limit = idle ? idle_forced_upload_interval_ : forced_upload_interval_;
  const bool queued = storage_.eventCount() > 0;
  // With upload_interval_ at 60 and limit at 1800, 61 seconds with an event queued is due, 61 with
  // an empty queue is not, and 1801 is due even when the queue is empty.
  if (!flush && elapsed <= limit && (elapsed <= upload_interval_ || !queued)) {
    VLOG_V(log_, "%s: telemetry upload is still pending: elapsed %u sec", kLoopName, elapsed);
    return false;
  }
  // A flush of an empty queue has nothing to send.
  return !flush || queued;
}

std::string TelemetryMgr::uploadUrl() {
  const std::string context_url = contextTelemetryUrl();
  if (!context_url.empty()) setTelemetryUrl(context_url.c_str());
  if (telemetry_url_.empty()) {
    VLOG_V(log_, "%s: telemetry url is empty", kLoopName);
    return "";
  }
  return telemetry_url_ + kTelemetryUploadPath;
}

bool TelemetryMgr::offerBatch(std::unique_lock<std::mutex>& guard, const std::string& url,
                              const std::vector<uint8_t>& bytes,
                              const std::optional<std::string>& ca) {
  // The transfer can take seconds, so other users of the lock go on meanwhile. Every way out of it
  // must reach guard.lock() below, hence the catch-all; an exception counts as a plain failure.
  guard.unlock();
  UploadAnswer answer = UploadAnswer::failed;
  try {
    answer = uploadData(url, bytes, ca);
  } catch (const std::exception& e) {
    VLOG_E(log_, "%s: exception: %s", kLoopName, e.what());
    answer = UploadAnswer::failed;
  } catch (...) {
    VLOG_E(log_, "%s: unexpected exception", kLoopName);
    answer = UploadAnswer::failed;
  }
  const uint32_t after = clock_->uptimeSeconds();
  guard.lock();
  if (answer == UploadAnswer::taken) {
    pending_.clear();
    last_success_time_ = after;
  } else if (pending_.failed(after, answer == UploadAnswer::refused)) {
    // failed() has already emptied the batch here, so the size comes from the caller's copy.
    // last_success_time_ stays as it was: a drop does not start a new interval.
    ++refused_reports_;
    VLOG_E(log_,
           "%s: the service refused the report %u times, dropped its %zu bytes (%llu reports "
           "dropped)",
           kLoopName, PendingBatch::kRefusedOffers, bytes.size(),
           static_cast<unsigned long long>(refused_reports_));
  }
  return answer == UploadAnswer::taken;
}

void TelemetryMgr::uploadPass(std::unique_lock<std::mutex>& guard, bool flush,
                              const std::stop_token& stop) {
  if (dropped_events_ > 0) {
    VLOG_W(log_, "%s: accumulated too much events, dropped the %zu oldest", kLoopName,
           dropped_events_);
    dropped_events_ = 0;
  }
  const bool idle = isIdle();
  if (!uploadEnabled(idle) || !uploadDue(flush, idle)) {
    if (flush) declineFlush();
    return;
  }
  const std::string url = uploadUrl();
  if (url.empty()) {
    if (flush) declineFlush();
    return;
  }
  const std::string ca_path = contextCaPath();
  std::optional<std::string> ca;
  if (!ca_path.empty()) ca = ca_path;

  upload_in_progress_ = true;
  uint64_t id = 0;
  bool ok = false;
  bool packed_now = false;
  for (;;) {
    // A held batch goes first, unchanged. Otherwise the queue is packed and cleared under one hold
    // of the lock, so no event can be recorded between the two and lost.
    if (pending_.empty()) {
      pending_.hold(storage_.packData());
      storage_.clear();
      packed_now = true;
    }
    const std::vector<uint8_t> bytes = pending_.bytes();
    id = ++uploads_started_;
    upload_in_progress_id_ = id;
    ok = offerBatch(guard, url, bytes, ca);
    // A flush asks for everything: once a retried batch went out, what was queued behind it
    // goes in the same pass.
    if (!ok || !flush || packed_now || storage_.eventCount() == 0 || stop.stop_requested()) {
      break;
    }
  }
  last_result_ = ok;
  last_completed_id_ = id;
  upload_in_progress_ = false;
  flush_done_.notify_all();
}

// One deadline covers both waits. The caller must not hold *lock_. True for an empty queue means
// that there was nothing to send.
bool TelemetryMgr::flushNow(uint32_t timeout_ms, const char* reason) {
  const char* why = reason != nullptr ? reason : "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> guard(*lock_);
  if (queueEmpty() && !upload_in_progress_) {
    VLOG_D(log_, "%s: flush skipped, queue empty, reason=%s", __func__, why);
    return true;
  }
  std::stop_token stop = stop_source_.get_token();
  if (stop.stop_requested() || !running_) {
    VLOG_W(log_, "%s: flush unavailable, telemetry upload thread is not running, reason=%s",
           __func__, why);
    return false;
  }
  if (telemetry_state_ == 1) {
    VLOG_D(log_, "%s: flush skipped, telemetry disabled, reason=%s", __func__, why);
    return false;
  }
  if (telemetry_state_ == 2 && isIdle()) {
    VLOG_D(log_, "%s: flush skipped, telemetry disabled on idle, reason=%s", __func__, why);
    return false;
  }
  // The pass asked for below gets an id above this count, which tells its completion from that of
  // an upload already under way: with 7 running, base is 7 and the completion of 8 answers the
  // flush.
  const uint64_t base = uploads_started_;
  if (upload_in_progress_) {
    const uint64_t active = upload_in_progress_id_;
    onFlushWaitsForUpload();
    // The id test matters when another upload has begun before this thread gets the lock back: the
    // flag is up again, yet the awaited upload is done.
    auto completed = [&] { return !upload_in_progress_ || last_completed_id_ >= active; };
    flush_done_.wait_until(guard, stop, deadline, [&] { return completed() || !running_; });
    if (!completed()) {
      if (stop.stop_requested() || !running_) {
        VLOG_I(log_,
               "%s: flush aborted while waiting for active upload, telemetry upload thread "
               "stopping, reason=%s",
               __func__, why);
      } else {
        VLOG_W(log_,
               "%s: flush timed out while waiting for active upload, reason=%s, timeout_ms=%u",
               __func__, why, timeout_ms);
      }
      return false;
    }
    // After a failed upload the batch is still held, so queueEmpty() is false and the flush below
    // offers it again without its retry wait.
    if (queueEmpty()) {
      VLOG_I(log_, "%s: flush completed by active upload, reason=%s, result=%s", __func__, why,
             flag(last_result_));
      return last_result_;
    }
  }
  // Stays set when the wait times out, so the thread still makes the pass after the caller has
  // gone.
  flush_requested_ = true;
  wake_.notify_all();
  flush_done_.wait_until(guard, stop, deadline,
                         [&] { return last_completed_id_ > base || !running_; });
  if (last_completed_id_ > base) {
    VLOG_I(log_, "%s: flush completed, reason=%s, result=%s", __func__, why, flag(last_result_));
    return last_result_;
  }
  if (stop.stop_requested() || !running_) {
    VLOG_I(log_, "%s: flush aborted, telemetry upload thread stopping, reason=%s", __func__, why);
  } else {
    VLOG_W(log_, "%s: flush timed out, reason=%s, timeout_ms=%u", __func__, why, timeout_ms);
  }
  return false;
}

TelemetryMgr::UploadAnswer TelemetryMgr::uploadData(const std::string& url,
                                                    const std::vector<uint8_t>& data,
                                                    const std::optional<std::string>& ca_path) {
  VLOG_D(log_, "%s: uploading %zu bytes to: %s", __func__, data.size(), url.c_str());
  curl_easy_ptr curl(curl_easy_init());
  if (curl == nullptr) {
    VLOG_E(log_, "%s: curl_easy_init failed", __func__);
    return UploadAnswer::failed;
  }
  const TelemetryPostResult result =
      telemetryPostReport(curl.get(), url, data, ca_path.value_or(""), clock_->wallSeconds());
  if (result.code != CURLE_OK) {
    VLOG_E(log_, "%s: curl_easy_perform failed (err: %d): %s. url=%s, details: %s", __func__,
           static_cast<int>(result.code), curl_easy_strerror(result.code),
           result.effective_url.c_str(), result.detail.c_str());
    // A status can have arrived before the transfer broke: a 403 followed by a read error still
    // counts as a refusal.
    return result.refused() ? UploadAnswer::refused : UploadAnswer::failed;
  }
  // A 404 is a refusal, while 429 or 503 counts as failed and is retried with no limit on the
  // offers.
  if (!result.delivered()) {
    VLOG_E(log_, "%s: the service did not take the upload (http status: %ld). url=%s", __func__,
           result.status, result.effective_url.c_str());
    return result.refused() ? UploadAnswer::refused : UploadAnswer::failed;
  }
  VLOG_D(log_, "%s: succeeded to upload", __func__);
  return UploadAnswer::taken;
}

}  // namespace vesk::vesklib
