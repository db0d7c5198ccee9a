// Requests whose answer waits on something slow (a run that has to end, an upload, an update
// query and download) are answered from a worker thread, so that the service thread goes on
// serving every other caller meanwhile. Each kind of wait has a lane: one worker thread that
// takes the lane's jobs in order, each in the reply context of the request it answers (its
// answers go to the connection the request came from, with its id, and the caller is the
// request's), so that two waits of one kind never overlap and a wait of one kind never holds up
// another.
#pragma once

#include <cstddef>
#include <functional>

enum class service_lane {
  disconnect,  // the end of a run after Disconnect
  support,     // support bundles and their uploads
  update,      // the update's query, download and hand-over (the update command, a Connect's)
};

// A lane holds at most this many jobs (the one in progress included); past it a request is
// answered at once with kLaneBusyText.
inline constexpr size_t kLaneQueueLimit = 8;
inline constexpr char kLaneBusyText[] =
    "The Vesk service is busy with earlier requests. Try again later.";

// Called in a request's handler on the service thread: job runs later on the lane's worker,
// under the request's reply context. False (the job dropped) when the lane is full or stopped:
// the caller answers the request itself.
bool service_answer_later(service_lane lane, std::function<void()> job);
// The same for a request whose handling goes on after the wait: wait runs on the lane, then
// resume on the service thread (service_server_post), both under the request's context. resume
// does not run when the service stopped meanwhile.
bool service_answer_later_then(service_lane lane, std::function<void()> wait,
                               const std::function<void()>& resume);

// Whether the lane holds a job, waiting or in progress (service thread: what the lane was handed
// from there is seen at once).
bool service_answer_later_holds_work(service_lane lane);

// Waits for every lane to finish what it holds, then ends the workers (the daemon's shutdown,
// after the service thread stopped). Lanes start again on the next job.
void service_answer_later_stop();
