/*
 * Shows a desktop notification through the session bus and hands back an identifier made in this
 * process. post first makes the identifier and repairs the texts, then connects, asks the bus
 * whether a notification service is running, and only then sends. A failure at any of these bus
 * steps ends in a log line and the identifier is returned all the same, so callers cannot tell
 * from it whether anything was shown.
 */
#include "app/core/notify.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <string>

#include "app/core/app.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace qv_app::core::notify {
namespace {

constexpr std::string_view kTarget = "QuorvelSession::notify";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr int kCallMs = 2000;
constexpr int32_t kShowMs = 6000;

std::atomic<uint64_t> g_counter{0};

// The session bus, when the environment names one (no bus is started for the call).
GDBusConnection* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

// Asks the bus itself who owns the name, which does not start the service. Calling Notify directly
// could launch one by bus activation.
bool service_runs(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool send(GDBusConnection* bus, const std::string& title, const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quorvel-session"));
  GError* error = nullptr;
  // The call consumes both builders and the floating variant, so nothing is left to free on either
  // path. The 0u means a new notification that replaces none. The number the service assigns is
  // dropped, as post returns its own identifier.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, "/org/freedesktop/Notifications", kService, "Notify",
                                  g_variant_new("(susssasa{sv}i)", "Quorvel Session", 0u, "", title.c_str(),
                                                body.c_str(), &actions, &hints, kShowMs),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
  if (!reply) {
    if (error) {
      qv_base::log::info(kTarget, "notification not posted: {}", error->message);
      g_error_free(error);
    }
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

// A negative clock value is written as 0: next_id(-5) with the counter at 3 gives "qv-0-3".
// Relaxed order is enough because the atomic increment alone keeps the numbers distinct.
std::string next_id(int64_t wall_ms) {
  return fmt::format("qv-{}-{}", wall_ms < 0 ? 0 : wall_ms, g_counter.fetch_add(1, std::memory_order_relaxed));
}

std::string post(std::string_view title, std::string_view body) {
  const std::string id = next_id(now_ms());
  // D-Bus strings must be valid UTF-8, so both texts are repaired before they reach send.
  const std::string t = qv_base::to_valid_utf8(title), b = qv_base::to_valid_utf8(body);
  GDBusConnection* bus = session_bus();
  bool posted = false;
  if (bus) {
    posted = service_runs(bus) && send(bus, t, b);
    g_object_unref(bus);
  }
  if (!posted) qv_base::log::info(kTarget, "notification {} not shown (no notification service): {}", id, t);
  return id;
}

}  // namespace qv_app::core::notify
