# Synthetic data and recall: generating 1,000,000 x 128 clustered rows against
# R's own rnorm(128e6), and the recall of 100,000 x 100 neighbour matrices
# against a plain R computation of the same figure, in the same run.
source(file.path("bench", "R", "common.R"))

gen <- timed(rs_data_clustered(1000000L, 128L, 100L, 1L), reps = 2)
rn <- timed(rnorm(128e6), reps = 2)

set.seed(2)
nq <- 100000L
k <- 100L
truth <- matrix(sample.int(1e6, nq * k, replace = TRUE), nq, k)
approx <- truth
swap <- sample.int(length(approx), length(approx) %/% 10)
approx[swap] <- sample.int(1e6, length(swap), replace = TRUE)
approx[sample.int(length(approx), 1000)] <- NA_integer_

plain_recall <- function(truth, approx) {
  hits <- vapply(seq_len(nrow(truth)), function(i) sum(approx[i, ] %in% truth[i, ], na.rm = TRUE), 0)
  sum(hits) / length(truth)
}
ours <- timed(rs_knn_recall(truth, approx), reps = 3)
plain <- timed(plain_recall(truth, approx))

table <- data.frame(
  task = c("clustered 1e6 x 128", "rnorm(128e6)", "rs_knn_recall 1e5 x 100", "plain R recall 1e5 x 100"),
  seconds = c(gen$seconds, rn$seconds, ours$seconds, plain$seconds))
report(table, "synthetic")
cat(sprintf("generator / rnorm = %.2f (target <= 2)\n", gen$seconds / rn$seconds))
cat(sprintf("plain R recall / rs_knn_recall = %.1f (target >= 10); values %.6f and %.6f\n",
            plain$seconds / ours$seconds, ours$value, plain$value))
