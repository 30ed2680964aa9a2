#pragma once
// settings_read: the settings record's file form, read and written without the rest of
// the application (the settings module and the fuzz targets use it). Pure.

#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "app/core/settings.hpp"

namespace qv_app {

// The record's keys, in its order, into an object for the settings page ("cid" left out).
void put_settings_record(nlohmann::json& j, const Settings& s);
// A quality as the file and the pages give it: its name, or {"<name>": null}.
std::optional<qv_engine::video::Quality> settings_quality_of(const nlohmann::json& v);

}  // namespace qv_app
