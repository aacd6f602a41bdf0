# Developer probe of the RNN-Descent search against NSG's on saved indexes, so
# that a change of the search can be timed on the very same graphs.
#   R_LIBS=.rlib Rscript bench/R/rnn_probe.R prep <set> <dir> [scale]
#   R_LIBS=.rlib Rscript bench/R/rnn_probe.R query <set> <dir> <threads> [ef,...] [k_search]
#   R_LIBS=.rlib Rscript bench/R/rnn_probe.R loop <set> <dir> <ef> <seconds>   (RNN only, 1 thread, for perf)
# <set> is clustered128 or bytes784, built as bench/R/rnndescent.R builds them.
source(file.path("bench", "R", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
set <- args[2]
dir <- args[3]
k <- 10L
rnn <- list(s = 20L, r = 64L, t1 = 4L, t2 = 15L)
nsg <- list(r = 32L, l_build = 50L, c = 500L, knn_k = 64L)

if (mode == "prep") {
  scale <- if (length(args) >= 4) as.numeric(args[4]) else 1
  x <- if (set == "clustered128") clustered(round(100000 * scale), 128L, 100L, 42L) else
    clustered_bytes(round(60000 * scale), 784, 10, 7)
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  s <- split_queries(x, round(10000 * scale), 43)
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  truth <- exact_truth(s$data, s$queries, k)
  saveRDS(list(queries = s$queries, truth = truth), file.path(dir, "q.rds"))
  invisible(rs_set_threads(2L))
  b <- timed(rs_rnndescent_build(s$data, "euclidean", rnn$s, rnn$r, rnn$t1, rnn$t2, NULL, 42L, "float", FALSE))
  rs_ann_save(b$value, file.path(dir, "rnn"))
  n <- timed(rs_nsg_build(s$data, "euclidean", nsg$r, nsg$l_build, nsg$c, nsg$knn_k, 42L, "float", FALSE))
  rs_ann_save(n$value, file.path(dir, "nsg"))
  cat(sprintf("build rnn %.2fs nsg %.2fs ratio %.3f\n", b$seconds, n$seconds, b$seconds / n$seconds))
} else {
  q <- readRDS(file.path(dir, "q.rds"))
  if (mode == "time1") { q$queries <- q$queries[1:3000, ]; q$truth <- q$truth[1:3000, ] }
  r <- rs_ann_load(file.path(dir, "rnn"), "rnndescent")
  if (mode == "time1") {
    # rnn at ef args[4] against nsg at ef args[5], one thread, interleaved, best of args[6]
    g <- rs_ann_load(file.path(dir, "nsg"), "nsg")
    invisible(rs_set_threads(as.integer(if (length(args) >= 7) args[7] else 1L)))
    tot <- c(rnn = 0, nsg = 0)
    chunks <- split(seq_len(nrow(q$queries)), rep(1:10, length.out = nrow(q$queries)))
    for (rep in seq_len(as.integer(args[6]))) for (ch in chunks) {
      t0 <- proc.time()[["elapsed"]]
      a <- rs_rnndescent_query(r, q$queries[ch, ], k, as.integer(args[4]), if (nzchar(Sys.getenv("KS"))) as.integer(Sys.getenv("KS")) else NULL, FALSE, FALSE, FALSE)$idx
      tot["rnn"] <- tot["rnn"] + proc.time()[["elapsed"]] - t0
      t0 <- proc.time()[["elapsed"]]
      b <- rs_nsg_query(g, q$queries[ch, ], k, as.integer(args[5]), FALSE, FALSE, FALSE)$idx
      tot["nsg"] <- tot["nsg"] + proc.time()[["elapsed"]] - t0
    }
    cat(sprintf("rnn ef %s recall %.4f %.3fs | nsg ef %s recall %.4f %.3fs | qps ratio %.3f\n", args[4], recall_at(a, q$truth[ch, ]),
                tot[["rnn"]], args[5], recall_at(b, q$truth[ch, ]), tot[["nsg"]], tot[["nsg"]] / tot[["rnn"]]))
    quit(save = "no")
  }
  if (mode == "loopnsg") {
    g <- rs_ann_load(file.path(dir, "nsg"), "nsg")
    invisible(rs_set_threads(1L))
    ef <- as.integer(args[4])
    t_end <- proc.time()[["elapsed"]] + as.numeric(args[5])
    while (proc.time()[["elapsed"]] < t_end) rs_nsg_query(g, q$queries, k, ef, FALSE, FALSE, FALSE)
    quit(save = "no")
  }
  if (mode == "loop") {
    invisible(rs_set_threads(1L))
    ef <- as.integer(args[4])
    t_end <- proc.time()[["elapsed"]] + as.numeric(args[5])
    while (proc.time()[["elapsed"]] < t_end) rs_rnndescent_query(r, q$queries, k, ef, NULL, FALSE, FALSE, FALSE)
    quit(save = "no")
  }
  g <- rs_ann_load(file.path(dir, "nsg"), "nsg")
  threads <- as.integer(args[4])
  efs <- if (length(args) >= 5) as.integer(strsplit(args[5], ",")[[1]]) else c(10L, 15L, 20L, 30L, 40L, 60L, 80L, 120L, 160L)
  ks <- if (length(args) >= 6) as.integer(args[6]) else NULL
  invisible(rs_set_threads(threads))
  rows <- list()
  for (ef in efs) {
    best <- c(rnn = Inf, nsg = Inf)
    for (rep in 1:3) {
      t0 <- proc.time()[["elapsed"]]
      a <- rs_rnndescent_query(r, q$queries, k, ef, ks, FALSE, FALSE, FALSE)$idx
      best["rnn"] <- min(best["rnn"], proc.time()[["elapsed"]] - t0)
      t0 <- proc.time()[["elapsed"]]
      b <- rs_nsg_query(g, q$queries, k, ef, FALSE, FALSE, FALSE)$idx
      best["nsg"] <- min(best["nsg"], proc.time()[["elapsed"]] - t0)
    }
    rows[[length(rows) + 1]] <- data.frame(ef = ef, rnn_recall = recall_at(a, q$truth), rnn_qps = nrow(q$queries) / best[["rnn"]],
                                           nsg_recall = recall_at(b, q$truth), nsg_qps = nrow(q$queries) / best[["nsg"]])
  }
  t <- do.call(rbind, rows)
  print(t, row.names = FALSE, digits = 4)
  for (target in c(0.9, 0.95, 0.99)) {
    a <- qps_at_recall(t$rnn_recall, t$rnn_qps, target)
    b <- qps_at_recall(t$nsg_recall, t$nsg_qps, target)
    cat(sprintf("QPS at %.2f: rnn %.0f nsg %.0f ratio %.3f\n", target, a, b, a / b))
  }
}
