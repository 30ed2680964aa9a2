# The service's signing keys that end-to-end tickets and statements are checked against:
# unpadded URL-safe Base64 Ed25519 public keys, comma-separated. Empty: no end-to-end room
# can be joined until the application is told its keys.
set(QV_E2E_SITE_KEYS "" CACHE STRING "The service's end-to-end signing keys (base64url, comma-separated)")
target_compile_definitions(qv_app_session_live PRIVATE QV_E2E_SITE_KEYS="${QV_E2E_SITE_KEYS}")
