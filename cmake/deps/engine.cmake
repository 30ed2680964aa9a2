# The engine's JSON: the wire writer and the control messages' readers.
qv_link(qv_engine_proto nlohmann_json::nlohmann_json)
qv_link(qv_engine_session nlohmann_json::nlohmann_json)
