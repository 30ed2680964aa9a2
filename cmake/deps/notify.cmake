# Desktop notifications over the session bus (GIO's D-Bus client) and the update key for
# the application facts.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
qv_link(qv_app_core PkgConfig::GIO qv_update)
