# libyuv is the reference of the conversion benchmark only; nothing else links it.
find_path(QV_LIBYUV_INCLUDE libyuv.h)
find_library(QV_LIBYUV_LIB yuv)
if(QV_LIBYUV_INCLUDE AND QV_LIBYUV_LIB)
  qv_bench(video qv_engine_video ${QV_LIBYUV_LIB})
else()
  message(STATUS "libyuv not found (package libyuv-dev): bench_video is not built")
endif()
