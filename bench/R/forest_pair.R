# Paired timing of the searches that ask an Annoy forest for a few dozen rows:
# NN-Descent queries (their entry points come from the seed forest) at ef 10,
# 20 and 50, and the Annoy kind at budgets 100, 500 and 2,000. One process
# times one build of the package; bench/forest_pair.sh alternates builds so
# that the machine's drift falls on both alike.
#   R_LIBS=<library> Rscript bench/R/forest_pair.R prepare <cache_dir>
#   R_LIBS=<library> Rscript bench/R/forest_pair.R time <cache_dir> <label>
# "prepare" makes the data sets, their truths and the indexes once and saves
# them (the saved formats are the same in every build compared), so that every
# build answers from the very same forests and graphs. "time" prints one line
# per data set, kind and setting: label, set, kind, setting, QPS (best of the
# runs), recall@10 and a digest of the answers. FOREST_PAIR_KINDS="nndescent"
# (or "annoy") times one kind only, so that more rounds fit in the same time.
source(file.path("bench", "R", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) {
  # bench/run.sh runs every script bare: this one needs builds to compare.
  cat("forest_pair.R: run through bench/forest_pair.sh\n")
  quit(save = "no")
}
mode <- args[1]
cache <- args[2]
label <- if (length(args) > 2) args[3] else "ours"
k <- 10L
threads <- 8L
efs <- c(10L, 20L, 50L)
budgets <- c(100L, 500L, 2000L)
sets <- c("images784", "gauss128")

make_set <- function(name) {
  x <- if (name == "images784") blank_images(70000L, 1L) else rs_data_clustered(70000L, 128L, 100L, 42L)$data
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  split_queries(x, 10000L, 43L)
}

dir_of <- function(name, kind) file.path(cache, paste0(name, "-", kind))

if (mode == "prepare") {
  dir.create(cache, showWarnings = FALSE, recursive = TRUE)
  invisible(rs_set_threads(0L))
  for (name in sets) {
    rds <- file.path(cache, paste0(name, ".rds"))
    if (file.exists(rds)) next
    s <- make_set(name)
    truth <- exact_truth(s$data, s$queries, k)
    nnd <- rs_nndescent_build(s$data, "euclidean", 30L, 0.001, 0.5, NULL, NULL, NULL, 42L, "float", FALSE)
    rs_ann_save(nnd, dir_of(name, "nndescent"))
    annoy <- rs_annoy_build(s$data, "euclidean", 50L, 42L, "float")
    rs_ann_save(annoy, dir_of(name, "annoy"))
    saveRDS(list(queries = s$queries, truth = truth), rds)
  }
  quit(save = "no")
}

# A digest of the answers, so that builds can be seen to answer alike.
digest_of <- function(r) {
  w <- seq_along(r$idx)
  sprintf("%.0f/%.6e", sum(as.numeric(r$idx) * w) %% 2^32, sum(as.numeric(r$dist) * w))
}

invisible(rs_set_threads(threads))
for (name in sets) {
  d <- readRDS(file.path(cache, paste0(name, ".rds")))
  nnd <- rs_ann_load(dir_of(name, "nndescent"), "nndescent")
  annoy <- rs_ann_load(dir_of(name, "annoy"), "annoy")
  runs <- list(
    nndescent = list(settings = efs, query = function(s, dist = FALSE) rs_nndescent_query(nnd, d$queries, k, s, FALSE, dist, FALSE)),
    annoy = list(settings = budgets, query = function(s, dist = FALSE) rs_annoy_query(annoy, d$queries, k, s, FALSE, dist, FALSE)))
  only <- Sys.getenv("FOREST_PAIR_KINDS", "")
  if (nzchar(only)) runs <- runs[intersect(names(runs), strsplit(only, ",", fixed = TRUE)[[1]])]
  # Settings interleaved over the rounds, best of each.
  best <- list()
  for (round in 1:3) for (kind in names(runs)) for (s in runs[[kind]]$settings) {
    t <- timed(runs[[kind]]$query(s), reps = 1L, fill = 0.6)
    key <- paste(kind, s)
    if (is.null(best[[key]]) || t$seconds < best[[key]]$seconds) best[[key]] <- t
  }
  for (kind in names(runs)) for (s in runs[[kind]]$settings) {
    b <- best[[paste(kind, s)]]
    cat(sprintf("%s %s %s %d %.0f %.4f %s\n", label, name, kind, s, nrow(d$queries) / b$seconds,
                recall_at(b$value$idx, d$truth), digest_of(runs[[kind]]$query(s, TRUE))))
  }
}
