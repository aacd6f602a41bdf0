# Saving and loading: HNSW 100,000 x 128 (m = 16) save and load next to native
# hnswlib's saveIndex/loadIndex (bench/core/hnswlib_persist_peer, same data,
# same run); exhaustive 1,000,000 x 128 single precision load next to R's
# readBin of the same file's bytes, warm cache; and the growth of peak memory
# while loading, next to the size of the record. Every timing is the best of
# three. A scale below 1 shrinks both row counts (a busy machine).
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/persist.R [scale]
source(file.path("bench", "R", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args)) as.numeric(args[[1]]) else 1
reps <- 3L
n_hnsw <- as.integer(100000 * scale)
n_exh <- as.integer(1000000 * scale)
dim <- 128L

persist_peer <- function() {
  bin <- file.path("build", "bench", "bench", "core", "hnswlib_persist_peer")
  if (!file.exists("/usr/include/hnswlib/hnswlib.h")) return(NULL)
  if (!file.exists(bin)) {
    bin <- file.path(tempdir(), "hnswlib_persist_peer")
    system2("g++", c("-std=c++17", "-O3", "-march=native", "-o", bin,
                     file.path("bench", "core", "hnswlib_persist_peer.cpp"), "-pthread"))
  }
  if (file.exists(bin)) bin else NULL
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub(".*:\\s+([0-9]+) kB$", "\\1", line))
}

# Growth of the process's peak resident memory while `expr` runs (the peak is
# reset first where the kernel allows it).
peak_growth <- function(expr) {
  gc(FALSE)
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  before <- status_kb("VmRSS")
  force(expr)
  (status_kb("VmHWM") - before) * 1024
}

rows <- list()
add_row <- function(what, ours, peer, peer_name) {
  rows[[length(rows) + 1L]] <<- data.frame(what = what, brevanta_s = ours, peer = peer_name,
                                           peer_s = peer, ratio = ours / peer)
}

# HNSW: the graph's quality does not matter here, so a narrow build list.
x <- clustered(n_hnsw, dim, 50L, 1L)
h <- rs_hnsw_build(x, "euclidean", 16L, 40L, 1L, "float", FALSE)
dir <- file.path(tempdir(), "hnsw")
save_s <- timed(rs_ann_save(h, dir), reps)$seconds
load_s <- timed(rs_ann_load(dir, "hnsw"), reps)$seconds
peer <- persist_peer()
if (!is.null(peer)) {
  data_file <- file.path(tempdir(), "hnsw_data.f32")
  write_f32_matrix(x, data_file)
  out <- system2(peer, c(data_file, file.path(tempdir(), "peer.hnsw"), 16, 40, 8, reps), stdout = TRUE)
  v <- as.numeric(strsplit(out, " ")[[1]][c(2, 4)])
  add_row(sprintf("hnsw %d x %d save", n_hnsw, dim), save_s, v[1], "hnswlib saveIndex")
  add_row(sprintf("hnsw %d x %d load", n_hnsw, dim), load_s, v[2], "hnswlib loadIndex")
}
rm(x, h)

# Exhaustive: load against reading the file's bytes, both from a warm cache.
x <- clustered(n_exh, dim, 50L, 2L)
e <- rs_exhaustive_build(x, "euclidean", "float")
rm(x)
dir <- file.path(tempdir(), "exhaustive")
rs_ann_save(e, dir)
rm(e)
file <- file.path(dir, "index.bin")
size <- file.size(file)
invisible(readBin(file, "raw", size))
read_s <- timed(readBin(file, "raw", size), reps)$seconds
load_s <- timed(rs_ann_load(dir, "exhaustive"), reps)$seconds
add_row(sprintf("exhaustive %d x %d load", n_exh, dim), load_s, read_s, "readBin of the file")
print(do.call(rbind, rows), row.names = FALSE, digits = 4)

gc(FALSE)
growth <- peak_growth(g <- rs_ann_load(dir, "exhaustive"))
record <- as.numeric(n_exh) * dim * 4
mem <- data.frame(what = "exhaustive load: peak memory growth", bytes = growth, record_bytes = record,
                  beyond_record = growth - record)
report(do.call(rbind, rows), "persist_times")
report(mem, "persist_memory")
