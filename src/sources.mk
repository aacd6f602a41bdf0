# The core sources, relative to src/: read by Makevars (R's build) and by CMake
# (the core tests). One source per line.
CORE_SOURCES = \
	core/cpu/annoy_build.cpp \
	core/cpu/annoy_search.cpp \
	core/cpu/ball_tree.cpp \
	core/cpu/exhaustive.cpp \
	core/cpu/forest.cpp \
	core/cpu/hnsw.cpp \
	core/cpu/kd_forest.cpp \
	core/cpu/lsh_build.cpp \
	core/cpu/lsh_search.cpp \
	core/cpu/vamana.cpp \
	core/handle.cpp \
	core/lib.cpp \
	core/persist/annoy_record.cpp \
	core/persist/ball_tree_record.cpp \
	core/persist/bundle.cpp \
	core/persist/codec.cpp \
	core/persist/exhaustive_record.cpp \
	core/persist/header.cpp \
	core/persist/hnsw_record.cpp \
	core/persist/kd_tree_record.cpp \
	core/persist/lsh_record.cpp \
	core/persist/vamana_record.cpp \
	core/synthetic/basis.cpp \
	core/synthetic/cell_embeddings.cpp \
	core/synthetic/clustered.cpp \
	core/synthetic/correlated.cpp \
	core/synthetic/low_rank.cpp \
	core/synthetic/recall.cpp \
	core/synthetic/subsample.cpp \
	core/utils/dist.cpp \
	core/utils/dist_avx2.cpp \
	core/utils/dist_avx512.cpp \
	core/utils/dist_sse.cpp \
	core/utils/error.cpp \
	core/utils/format.cpp \
	core/utils/gemm.cpp \
	core/utils/gemm_avx2.cpp \
	core/utils/gemm_avx512.cpp \
	core/utils/gemm_sse.cpp \
	core/utils/hnsw_graph.cpp \
	core/utils/input.cpp \
	core/utils/k_means_utils.cpp \
	core/utils/parallelism.cpp \
	core/utils/rng.cpp \
	core/utils/staging.cpp
