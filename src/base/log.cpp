#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace qv_base::log {
namespace {

std::atomic<int> g_max_level{int(Level::kInfo)};
std::mutex g_sink_mutex;  // guards g_sink; held only to copy or swap it
std::shared_ptr<const Sink> g_sink;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "?";
}

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_sink_mutex);
  auto old = std::exchange(g_sink, std::move(next));
  return old ? *old : Sink{};
}

void set_max_level(Level level) { g_max_level.store(int(level), std::memory_order_relaxed); }

bool enabled(Level level) { return int(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(level, target, message);
    return;
  }
  const std::string_view name = level_name(level);
  std::fprintf(stderr, "%.*s %.*s: %.*s\n", int(name.size()), name.data(), int(target.size()), target.data(),
               int(message.size()), message.data());
}

}  // namespace qv_base::log
