# SOAR against our own IVF with the same cells and training (same nlist, seed
# and k-means options, so both train on the same sample to the same
# centroids), measured in the same run: recall@10 against queries per second
# over nprobe, and the memory per row that the spill lists cost. 100,000 x 128
# clustered rows from the package's generator, 10,000 of them held out as
# queries, 8 threads.
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/soar.R [n [threads]]
source(file.path("bench", "R", "common.R"))

k <- 10L
reps <- 3L  # every timing is the best of three: the machine may be shared
nprobe_grid <- c(1L, 2L, 3L, 4L, 6L, 8L, 12L, 16L, 24L, 32L, 48L, 64L, 96L)

args <- commandArgs(trailingOnly = TRUE)
n_total <- if (length(args)) as.integer(args[1]) else 100000L
threads <- if (length(args) > 1) as.integer(args[2]) else 8L

if (!has_routine("rs_soar_build") || !has_routine("rs_ivf_build")) {
  cat("soar.R: the SOAR or IVF routines are not built; nothing to measure\n")
  quit(save = "no")
}

x <- rs_data_clustered(n_total, 128L, 100L, 42L)$data
set.seed(44)
x <- x[sample.int(nrow(x)), ]
s <- split_queries(x, min(10000L, n_total %/% 10L), 43)
data <- s$data
queries <- s$queries
n <- nrow(data)
nlist <- as.integer(floor(sqrt(n)))
truth <- exact_truth(data, queries, k)
invisible(rs_set_threads(threads))
on.exit(rs_set_threads(0))

builds <- list()
curves <- list()
kinds <- list(
  ivf = list(build = function() rs_ivf_build(data, "euclidean", nlist, NULL, FALSE, 42L, "float", FALSE),
             query = function(h, p) rs_ivf_query(h, queries, k, p, FALSE, FALSE, FALSE)$idx),
  soar = list(build = function() rs_soar_build(data, "euclidean", nlist, NULL, NULL, NULL, FALSE, 42L, "float",
                                               FALSE),
              query = function(h, p) rs_soar_query(h, queries, k, p, FALSE, FALSE, FALSE)$idx))
handles <- list()
for (kind in names(kinds)) {
  b <- timed(kinds[[kind]]$build())
  builds[[kind]] <- data.frame(method = kind, build_s = b$seconds)
  handles[[kind]] <- b$value
}
# Both kinds at each nprobe in turn, so that a change in the machine's load
# falls on both alike.
for (p in nprobe_grid[nprobe_grid <= nlist]) {
  for (kind in names(kinds)) {
    q <- timed(kinds[[kind]]$query(handles[[kind]], p), reps = reps)
    curves[[length(curves) + 1]] <- data.frame(method = kind, nprobe = p, qps = nrow(queries) / q$seconds,
                                               recall = recall_at(q$value, truth))
  }
}
rm(handles)
invisible(gc(FALSE))
build_table <- do.call(rbind, builds)
curve_table <- do.call(rbind, curves)
report(build_table, "soar_build")
report(curve_table, "soar_curves")
plot_curves(curve_table, "soar", sprintf("SOAR vs IVF, %d x 128 clustered, nlist %d, k = 10, %d threads",
                                         n, nlist, threads))

at <- function(method, target) qps_of(curve_table, method, target)
cat(sprintf("\n== SOAR vs IVF: summary (%d rows indexed, %d queries, nlist %d) ==\n", n, nrow(queries), nlist))
for (target in c(0.95, 0.99)) {
  cat(sprintf("QPS at recall %.2f: soar %.0f, ivf %.0f (ratio %.2f, target >= 1.15)\n", target,
              at("soar", target), at("ivf", target), at("soar", target) / at("ivf", target)))
}
# Each row is listed once more: a 32-bit position and the 32-bit primary cell
# beside it, plus one 64-bit offset per cell for the spill lists. In memory
# only (not in the file), the search keeps a copy of each spilled row beside
# the others of its spill list with its position, groups the lists by primary
# cell (a 32-bit cell and a 64-bit start per group, a few per list), and for
# its distance bounds the row's distance to its primary centroid twice, by
# position and beside its spill entry.
spill_bytes <- 4 + 4 + 8 * (nlist + 1) / n
memory_bytes <- spill_bytes + 4 * ncol(data) + 4 + 4 + 4 + 8 * 6 * (nlist + 1) / n
cat(sprintf("spill cost: %.2f bytes per row in the file, about %.2f in memory with the row copies and search bounds (the row itself holds %d bytes of floats)\n",
            spill_bytes, memory_bytes, 4L * ncol(data)))
