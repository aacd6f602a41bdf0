# Build time only: our HNSW build next to native hnswlib's (bench/core/hnswlib_peer),
# m = 16, ef_construction = 200, interleaved, best of `reps`. A developer probe
# for the build-time target of bench/R/hnsw.R.
# Run from the repository root, pinned:
#   R_LIBS=.rlib taskset -c 6,7 Rscript bench/R/hnsw_build_probe.R [bytes784|clustered128] [threads] [reps] [ours|both]
source(file.path("bench", "R", "common.R"))
source_lines <- readLines("bench/R/hnsw.R")
start <- grep("^hnswlib_peer", source_lines)
eval(parse(text = source_lines[start:(start + 15)]))
args <- commandArgs(TRUE)
set_name <- if (length(args) >= 1) args[1] else "bytes784"
threads <- if (length(args) >= 2) as.integer(args[2]) else 8L
reps <- if (length(args) >= 3) as.integer(args[3]) else 3L
sides <- if (length(args) >= 4) args[4] else "both"
set.seed(44)
x <- if (set_name == "bytes784") clustered_bytes(60000, 784, 10, 7) else rs_data_clustered(100000L, 128L, 100L, 42L)$data
x <- x[sample.int(nrow(x)), ]
s <- split_queries(x, 10000, 43)
invisible(rs_set_threads(threads))
peer <- if (sides == "both") hnswlib_peer() else NULL
if (!is.null(peer)) {
  files <- file.path(tempdir(), c("d.f32", "q.f32", "t.f32"))
  write_f32_matrix(s$data, files[1]); write_f32_matrix(s$queries, files[2])
  write_f32_matrix(matrix(0, nrow(s$queries), 10), files[3])
}
best <- c(ours = Inf, hnswlib = Inf)
for (r in seq_len(reps)) {
  t <- system.time(ix <- rs_hnsw_build(s$data, "euclidean", 16L, 200L, 42L, "float", FALSE))[["elapsed"]]
  rm(ix); gc(FALSE)
  best["ours"] <- min(best["ours"], t)
  line <- ""
  if (!is.null(peer)) {
    out <- system2(peer, c(files, 16, 200, threads, 10, "10"), stdout = TRUE)
    line <- grep("^build", out, value = TRUE)
    best["hnswlib"] <- min(best["hnswlib"], as.numeric(strsplit(line, " ")[[1]][2]))
  }
  cat(sprintf("rep %d: ours %.2f  hnswlib %s\n", r, t, line))
}
cat(sprintf("%s threads %d best: ours %.3f hnswlib %.3f ratio %.3f\n", set_name, threads,
            best["ours"], best["hnswlib"], best["ours"] / best["hnswlib"]))
