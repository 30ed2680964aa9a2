#pragma once
// The application's release number, major.minor.patch: a build setting (QV_VERSION), so
// that the program reports, sends and packages one and the same text. It is defined in a
// file generated into the build folder, so changing it rebuilds one file, not every user.

#include <string_view>

namespace qv_base {

std::string_view app_version();

}  // namespace qv_base
