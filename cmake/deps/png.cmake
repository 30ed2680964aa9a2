# Sharp-text refinement writes its tiles as PNG through libpng.
find_package(PNG REQUIRED)
qv_link(qv_engine_video PNG::PNG)
