# The core sources, relative to src/: read by Makevars (R's build) and by CMake
# (the core tests). One source per line.
CORE_SOURCES = \
	core/handle.cpp \
	core/lib.cpp \
	core/utils/dist.cpp \
	core/utils/dist_avx2.cpp \
	core/utils/dist_avx512.cpp \
	core/utils/dist_sse.cpp \
	core/utils/error.cpp \
	core/utils/format.cpp \
	core/utils/input.cpp \
	core/utils/parallelism.cpp \
	core/utils/rng.cpp
