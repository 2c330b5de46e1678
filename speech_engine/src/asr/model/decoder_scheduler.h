// The scheduler of transducer decoder steps: the predictor, joint and fused
// TDT requests of many streams are grouped by kind and bank (or by frame
// count and bias) and run as one batched stage graph each. A step barrier
// lines up the streams' steps so that the dispatcher knows how many requests
// make a complete batch.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "asr/batching.h"

namespace vocet_speech::asr {

struct PredictRequest {
  int32_t slot = -1;
  int32_t token = 0;
  // The slot's state rows are zeroed before the stage.
  bool reset = false;
};

struct TdtFusedRequest {
  int32_t slot = -1;
  int32_t token = 0;
  bool reset = false;
  // joint_dim values.
  std::vector<float> encoder_row;
};

struct JointRequest {
  int32_t slot = -1;
  // frames x joint_dim, frame-major.
  std::vector<float> encoder_frames;
  // vocab_size values, or empty.
  std::vector<float> bias;
};

struct JointKey {
  int32_t frames = 0;
  bool has_bias = false;
  auto operator<=>(const JointKey&) const = default;
};

struct JointResult {
  std::vector<int32_t> tokens;
  // Duration indices; TDT only.
  std::vector<int32_t> durations;
};

// The stage runs the scheduler calls: one graph run for a list of requests,
// one result per request in order. Called from several threads at once.
class DecoderStageRuns {
 public:
  virtual ~DecoderStageRuns() = default;
  virtual std::vector<uint8_t> run_predict(int32_t bank, std::vector<PredictRequest> requests) = 0;
  virtual std::vector<JointResult> run_joint(const JointKey& key, std::vector<JointRequest> requests) = 0;
  virtual std::vector<JointResult> run_fused_tdt(int32_t bank, std::vector<TdtFusedRequest> requests) = 0;
};

class DecoderBatchers {
 public:
  static constexpr int kWorkers = 3;

  // With batching enabled and max_batch above 1 starts three workers and the
  // dispatcher; otherwise every request runs on its caller's thread.
  DecoderBatchers(DecoderStageRuns& runs, const BatchingOptions& options);
  // Waits for the direct runs under way, runs every queued request, then stops the threads.
  ~DecoderBatchers();
  DecoderBatchers(const DecoderBatchers&) = delete;
  DecoderBatchers& operator=(const DecoderBatchers&) = delete;

  // Each blocks until its request has run, alone or in a group, and returns
  // its result or throws the error of its run.
  uint8_t submit_predict(int32_t bank, PredictRequest request);
  JointResult submit_joint(const JointKey& key, JointRequest request);
  JointResult submit_fused(int32_t bank, TdtFusedRequest request);

  // The step barrier around one decoding step of a stream.
  void begin_step();
  void end_step();

  int32_t active_steps() const { return active_steps_.load(); }
  // Jobs waiting for the dispatcher.
  std::size_t queued_jobs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued();
  }
  bool has_dispatcher() const { return dispatcher_.joinable(); }

 private:
  enum class Kind { Predict, Joint, Fused };
  template <class Request, class Result>
  struct Job {
    using Req = Request;
    using Res = Result;
    Request request;
    std::chrono::steady_clock::time_point enqueued;
    std::promise<Result> promise;
  };
  using PredictJob = Job<PredictRequest, uint8_t>;
  using JointJob = Job<JointRequest, JointResult>;
  using FusedJob = Job<TdtFusedRequest, JointResult>;
  struct Group {
    Kind kind = Kind::Predict;
    int32_t bank = 0;
    JointKey key;
    std::vector<std::shared_ptr<PredictJob>> predict;
    std::vector<std::shared_ptr<JointJob>> joint;
    std::vector<std::shared_ptr<FusedJob>> fused;
    std::size_t size() const { return predict.size() + joint.size() + fused.size(); }
  };
  struct Candidate {
    Kind kind;
    int32_t bank;
    JointKey key;
    std::size_t count;
    std::chrono::steady_clock::time_point front;
  };

  template <class JobT, class QueueOf, class Direct>
  typename JobT::Res submit(typename JobT::Req request, QueueOf queue_of, Direct direct);
  std::size_t queued() const;
  bool dispatcher_may_act(std::size_t queued_now, std::size_t queue_size) const;
  std::vector<Candidate> candidates() const;
  Group take_group(const Candidate& chosen);
  void dispatcher_loop();
  void worker_loop(int index);
  void wake_idle_workers();
  void run_group(Group& group);
  void release_barrier();
  void wake_dispatcher();

  DecoderStageRuns& runs_;
  BatchingOptions options_;
  std::shared_mutex submit_lock_;
  mutable std::mutex mutex_;
  std::condition_variable dispatch_cv_;
  // Each worker's wake-up (group ready, stop), and the idle ones, the one
  // that went idle last at the back.
  struct WorkerWake {
    std::condition_variable cv;
    bool woken = false;
  };
  std::array<WorkerWake, kWorkers> worker_wakes_;
  std::vector<int> idle_workers_;
  std::deque<std::shared_ptr<PredictJob>> predict_queues_[2];
  std::map<JointKey, std::deque<std::shared_ptr<JointJob>>> joint_queues_;
  std::deque<std::shared_ptr<FusedJob>> fused_queues_[2];
  std::deque<Group> ready_groups_;
  int64_t pending_ = 0;
  int32_t groups_in_flight_ = 0;
  bool shutdown_ = false;
  bool workers_stop_ = false;

  std::atomic<int32_t> active_steps_{0};
  std::mutex barrier_mutex_;
  std::condition_variable barrier_cv_;
  int64_t barrier_generation_ = 0;
  int32_t barrier_waiting_ = 0;
  int32_t barrier_target_ = 0;
  std::chrono::steady_clock::time_point barrier_deadline_;

  std::vector<std::thread> workers_;
  std::thread dispatcher_;
};

}  // namespace vocet_speech::asr
