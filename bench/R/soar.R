# SOAR against our own IVF with the same cells and training (same nlist, seed
# and k-means options, so both train on the same sample to the same
# centroids), measured in the same run: recall@10 against queries per second
# over nprobe, and the memory per row that the spill lists cost. Two data sets,
# 10,000 held-out queries each: 100,000 x 128 clustered rows from the
# package's generator, and 60,000 x 784 clustered non-negative integers 0..255;
# 8 threads.
# The cell count is the builds' default, the square root of the rows indexed;
# --nlist-factor=F scales it (at least one cell), to see how the two kinds
# compare with larger or smaller cells.
# Run from the repository root:
#   R_LIBS=.rlib Rscript bench/R/soar.R [clustered128|bytes784] [--threads=8] [--nlist-factor=1]
source(file.path("bench", "R", "common.R"))

k <- 10L
reps <- 3L  # every timing is the best of three: the machine may be shared
nprobe_grid <- c(1L, 2L, 3L, 4L, 6L, 8L, 10L, 12L, 14L, 16L, 20L, 24L, 32L, 48L, 64L, 96L)

args <- commandArgs(trailingOnly = TRUE)
threads_arg <- grep("^--threads=", args, value = TRUE)
threads <- if (length(threads_arg)) as.integer(sub("^--threads=", "", threads_arg[1])) else 8L
factor_arg <- grep("^--nlist-factor=", args, value = TRUE)
nlist_factor <- if (length(factor_arg)) as.numeric(sub("^--nlist-factor=", "", factor_arg[1])) else 1
only <- setdiff(args, c(threads_arg, factor_arg))
wanted <- function(name) !length(only) || name %in% only

if (!has_routine("rs_soar_build") || !has_routine("rs_ivf_build")) {
  cat("soar.R: the SOAR or IVF routines are not built; nothing to measure\n")
  quit(save = "no")
}

run_data_set <- function(name, label, x) {
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  s <- split_queries(x, 10000L, 43)
  data <- s$data
  queries <- s$queries
  n <- nrow(data)
  nlist <- max(1L, as.integer(floor(nlist_factor * sqrt(n))))
  if (nlist_factor != 1) name <- sprintf("%s_nlist%d", name, nlist)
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
  # falls on both alike; the grid stops once both kinds are past the higher
  # recall target.
  for (p in nprobe_grid[nprobe_grid <= nlist]) {
    done <- TRUE
    for (kind in names(kinds)) {
      # Both kinds are ours: a batch of tens of milliseconds is run until
      # about two seconds have been spent on it.
      q <- timed(kinds[[kind]]$query(handles[[kind]], p), reps = reps, fill = 2)
      r <- recall_at(q$value, truth)
      done <- done && r >= 0.995
      curves[[length(curves) + 1]] <- data.frame(method = kind, nprobe = p, qps = nrow(queries) / q$seconds,
                                                 recall = r)
    }
    if (done) break
  }
  rm(handles)
  invisible(gc(FALSE))
  build_table <- do.call(rbind, builds)
  curve_table <- do.call(rbind, curves)
  report(build_table, paste0("soar_", name, "_build"))
  report(curve_table, paste0("soar_", name, "_curves"))
  plot_curves(curve_table, paste0("soar_", name),
              sprintf("SOAR vs IVF, %s, nlist %d, k = 10, %d threads", label, nlist, threads))

  at <- function(method, target) qps_of(curve_table, method, target)
  cat(sprintf("\n== SOAR vs IVF, %s: summary (%d rows indexed, %d queries, nlist %d) ==\n", label, n,
              nrow(queries), nlist))
  for (target in c(0.95, 0.99)) {
    cat(sprintf("QPS at recall %.2f: soar %.0f, ivf %.0f (ratio %.2f, target >= 1.15)\n", target,
                at("soar", target), at("ivf", target), at("soar", target) / at("ivf", target)))
  }
  # Each row is listed once more: a 32-bit position and the 32-bit primary
  # cell beside it, plus one 64-bit offset per cell for the spill lists. In
  # memory only (not in the file), the search keeps a copy of each spilled row
  # beside the others of its spill list with its position, groups the lists by
  # primary cell (a 32-bit cell and a 64-bit start per group, a few per list),
  # and for its distance bounds the row's distance to its primary centroid
  # twice, by position and beside its spill entry.
  spill_bytes <- 4 + 4 + 8 * (nlist + 1) / n
  memory_bytes <- spill_bytes + 4 * ncol(data) + 4 + 4 + 4 + 8 * 6 * (nlist + 1) / n
  cat(sprintf("spill cost: %.2f bytes per row in the file, about %.2f in memory with the row copies and search bounds (the row itself holds %d bytes of floats)\n",
              spill_bytes, memory_bytes, 4L * ncol(data)))
}

if (wanted("clustered128"))
  run_data_set("clustered128", "100,000 x 128 clustered", rs_data_clustered(100000L, 128L, 100L, 42L)$data)
if (wanted("bytes784"))
  run_data_set("bytes784", "60,000 x 784 integers 0..255", clustered_bytes(60000, 784, 10, 7))
