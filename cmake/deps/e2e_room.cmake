# The local delivery service speaks the end-to-end frame of qv_e2e.
qv_link(qv_testkit qv_e2e)
# The end-to-end link reads the relay's welcome.
qv_link(qv_engine_e2e nlohmann_json::nlohmann_json)
