#pragma once
// Test helpers for page calls: a call whose replies are recorded, and a task runner that
// runs tasks and fires timers only when the test says so.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/core/dispatch.hpp"

namespace qv_test {

struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> got;  // ok, JSON text
  std::vector<std::string> kinds;                 // each reply's failure kind; empty when ok
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
  // Waits until `n` replies arrived; the deadline is only a safety cap.
  bool wait_count(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return got.size() >= n; });
  }
  std::pair<bool, std::string> only() {
    std::lock_guard l(mu);
    return got.size() == 1 ? got[0]
                           : std::pair<bool, std::string>{false, "<" + std::to_string(got.size()) + " replies>"};
  }
  // The one reply's failure kind, as the page reads it beside the text.
  std::string only_kind() {
    std::lock_guard l(mu);
    return kinds.size() == 1 ? kinds[0] : "<" + std::to_string(kinds.size()) + " replies>";
  }
};

inline shell::CommandCall make_call(std::string name, std::string json, std::shared_ptr<Replies> replies,
                                    std::string window = "main") {
  shell::CommandCall c{
      .name = name,
      .json = std::move(json),
      .caller = {.window = std::move(window)},
      .responder = shell::Responder(name,
                                    [replies](bool ok, std::string v, std::string kind) {
                                      std::lock_guard l(replies->mu);
                                      replies->got.emplace_back(ok, std::move(v));
                                      replies->kinds.push_back(std::move(kind));
                                      replies->cv.notify_all();
                                    }),
  };
  return c;
}

inline shell::CommandCall make_raw_call(std::string name, std::vector<uint8_t> body,
                                        std::shared_ptr<Replies> replies) {
  auto c = make_call(std::move(name), "", std::move(replies));
  c.raw_body = true;
  c.body = std::move(body);
  return c;
}

// Calls command `name` through a dispatcher with a runner of its own and waits for the
// one reply: `call` gives it whole, `ok` its JSON value (a failure fails the test), `err`
// the failure's text (a success fails the test).
struct DispatchCaller {
  qv_app::core::dispatch::Dispatcher* dispatcher = nullptr;
  std::pair<bool, std::string> call(const std::string& name, const nlohmann::json& args) const {
    return call_kind(name, args).first;
  }
  // The reply and its failure kind.
  std::pair<std::pair<bool, std::string>, std::string> call_kind(const std::string& name,
                                                                 const nlohmann::json& args) const {
    auto r = std::make_shared<Replies>();
    auto c = make_call(name, args.dump(), r);
    EXPECT_TRUE(dispatcher->invoke_handler(c));
    EXPECT_TRUE(r->wait_count(1));
    return {r->only(), r->only_kind()};
  }
  // A failure as the page receives it: its text and its kind (a success fails the test).
  std::pair<std::string, std::string> failure(const std::string& name,
                                              const nlohmann::json& args = nlohmann::json::object()) const {
    auto [reply, kind] = call_kind(name, args);
    EXPECT_FALSE(reply.first) << name << ": " << reply.second;
    const nlohmann::json j = nlohmann::json::parse(reply.second, nullptr, false);
    return {j.is_string() ? j.get<std::string>() : reply.second, kind};
  }
  nlohmann::json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) const {
    auto [good, v] = call(name, args);
    EXPECT_TRUE(good) << name << ": " << v;
    return nlohmann::json::parse(v, nullptr, false);
  }
  std::string err(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) const {
    auto [good, v] = call(name, args);
    EXPECT_FALSE(good) << name << ": " << v;
    const nlohmann::json j = nlohmann::json::parse(v, nullptr, false);
    return j.is_string() ? j.get<std::string>() : v;
  }
};

class ManualRunner final : public qv_app::core::dispatch::TaskRunner {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void after_s(int seconds, std::function<void()> fire) override { timers.emplace_back(seconds, std::move(fire)); }
  void run_tasks() {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& t : now) t();
  }
  void fire_timers() {
    auto now = std::move(timers);
    timers.clear();
    for (auto& [s, f] : now) f();
  }
  std::vector<std::function<void()>> tasks;
  std::vector<std::pair<int, std::function<void()>>> timers;
};

}  // namespace qv_test
