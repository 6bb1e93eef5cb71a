#include "qvrxpos/worker_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qvrxpos {
namespace {

// One parallel_for call. Its caller runs tasks as worker 0; pool threads join
// as workers 1..wanted while the batch is open. The caller closes the batch
// once every task has been taken and waits only for the helpers that joined,
// so a busy pool slows a batch down but never holds it up.
struct Batch {
  const std::function<void(std::size_t, unsigned)>* fn = nullptr;
  std::size_t tasks = 0;
  unsigned wanted = 0;  // helpers still welcome
  unsigned joined = 0;  // helpers that took a worker index
  unsigned active = 0;  // helpers still running tasks
  bool open = true;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  std::condition_variable done;

  void run(unsigned worker) {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t task = next.fetch_add(1);
      if (task >= tasks) return;
      try {
        (*fn)(task, worker);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  }
};

// Threads kept for the life of the process, so that the many short batches of
// a plot do not each start and end threads. They sleep on a condition
// variable between batches.
class Pool {
 public:
  static Pool& instance() {
    static Pool pool;
    return pool;
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(Batch& batch) {
    {
      std::lock_guard lock(mutex_);
      const std::size_t idle = threads_.size() - busy_;
      const std::size_t missing = batch.wanted > idle ? batch.wanted - idle : 0;
      for (std::size_t i = 0; i < missing && threads_.size() < kMaxThreads; ++i) {
        threads_.emplace_back([this] { serve(); });
      }
      queue_.push_back(&batch);
    }
    wake_.notify_all();
    batch.run(0);
    std::unique_lock lock(mutex_);
    batch.open = false;
    std::erase(queue_, &batch);
    batch.done.wait(lock, [&] { return batch.active == 0; });
  }

 private:
  static constexpr std::size_t kMaxThreads = 256;

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Batch* batch = queue_.front();
      const unsigned worker = ++batch->joined;
      ++batch->active;
      if (--batch->wanted == 0) queue_.pop_front();
      ++busy_;
      lock.unlock();
      batch->run(worker);
      lock.lock();
      --busy_;
      if (--batch->active == 0 && !batch->open) batch->done.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch*> queue_;  // open batches that want more helpers
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace

void parallel_for(unsigned threads, std::size_t tasks,
                  const std::function<void(std::size_t, unsigned)>& fn) {
  if (tasks == 0) return;
  if (threads <= 1 || tasks == 1) {
    for (std::size_t i = 0; i < tasks; ++i) fn(i, 0);
    return;
  }
  if (threads > tasks) threads = unsigned(tasks);
  Batch batch;
  batch.fn = &fn;
  batch.tasks = tasks;
  batch.wanted = threads - 1;
  Pool::instance().run(batch);
  if (batch.error) std::rethrow_exception(batch.error);
}

}  // namespace qvrxpos
