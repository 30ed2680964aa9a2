#include "base/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.hpp"

namespace qv_base {

std::string thread_name_prefix(std::string_view name) {
  size_t n = name.size() < 15 ? name.size() : 15;
  // Back up over UTF-8 continuation bytes so the cut falls between characters.
  if (n < name.size())
    while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void set_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), thread_name_prefix(name).c_str());
}

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : thread_([name = std::move(name), body = std::move(body)](std::stop_token stop) {
        set_thread_name(name);
        try {
          body(stop);
        } catch (const std::exception& e) {
          log::error("qv_base::thread", "thread {} crashed: {}", name, e.what());
          std::fprintf(stderr, "thread %s crashed: %s\n", name.c_str(), e.what());
          std::abort();
        } catch (...) {
          log::error("qv_base::thread", "thread {} crashed", name);
          std::fprintf(stderr, "thread %s crashed\n", name.c_str());
          std::abort();
        }
      }) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() { stop_and_join(); }

void NamedThread::stop_and_join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // a body that ends its own owner cannot join itself
    return;
  }
  thread_.join();
}

bool sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds wait) {
  Pause pause;
  return pause(std::move(stop), wait);
}

bool Pause::operator()(std::stop_token stop, std::chrono::nanoseconds wait) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

bool ThreadGroup::launch(std::string name, std::function<void()> body) {
  return launch_stoppable(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
}

bool ThreadGroup::launch_stoppable(std::string name, std::function<void(std::stop_token)> body) {
  std::list<Entry> finished;  // joined on return, after the lock: their bodies have returned
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->ended->load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back(
        Entry{ended, NamedThread(std::move(name), [body = std::move(body), ended](std::stop_token stop) {
                body(stop);
                ended->store(true, std::memory_order_release);
              })});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool ThreadGroup::adopt(NamedThread thread) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      // Never marked ended: an adopted thread waits for join_all.
      threads_.push_back(Entry{std::make_shared<std::atomic<bool>>(false), std::move(thread)});
      return true;
    }
  }
  thread.stop_and_join();
  return false;
}

void ThreadGroup::join_all() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all.swap(threads_);
  }
  all.clear();  // each NamedThread joins on destruction
}

bool ThreadGroup::join_all_within(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> joined = done->get_future();
  try {
    joiner_ = NamedThread("qv-join", [this, done](std::stop_token) {
      join_all();
      done->set_value();
    });
  } catch (const std::system_error&) {
    join_all();  // no thread to spare: join here, without a limit
    return true;
  }
  return joined.wait_for(limit) == std::future_status::ready;
}

}  // namespace qv_base
