# The one JSON layer wraps nlohmann-json; its headers name only nlohmann's forward
# declarations, but users that hold values include the full header, so it is public.
qv_link(qv_json nlohmann_json::nlohmann_json)
