# The relay choice query reads and writes JSON.
qv_link(qv_engine_net nlohmann_json::nlohmann_json)
