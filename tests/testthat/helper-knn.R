# Shared helpers of the index tests: clustered data, recall, the true distance
# of each answer, and a pool size that holds for one test.

# n rows and nq queries of dim values around k centres drawn with spread `sd`.
clustered_rows <- function(n, nq, dim, k, sd, seed) {
  set.seed(seed)
  centres <- matrix(rnorm(k * dim, sd = sd), k, dim)
  x <- centres[sample(k, n, replace = TRUE), ] + matrix(rnorm(n * dim), n, dim)
  q <- centres[sample(k, nq, replace = TRUE), ] + matrix(rnorm(nq * dim), nq, dim)
  list(x = x, q = q)
}

# The share of the true neighbours (rows of `want`) found in the rows of `got`.
recall_of <- function(got, want) {
  hits <- vapply(seq_len(nrow(want)), function(i) sum(got[i, ] %in% want[i, ]), numeric(1))
  sum(hits) / length(want)
}

# The oracle's distance of every id in `idx` to its query, clamped at zero and
# square-rooted when asked, in the shape of `idx`.
true_dists <- function(x, q, idx, metric, sqrt = FALSE) {
  d <- oracle_dist(x, q, metric)
  out <- pmax(d[cbind(rep(seq_len(nrow(q)), ncol(idx)), as.vector(idx))], 0)
  matrix(if (sqrt) base::sqrt(out) else out, nrow(q))
}

# A pool of n threads until the calling test ends (also when it fails), then
# the default pool again.
local_threads <- function(n, env = parent.frame()) {
  rs_set_threads(n)
  withr::defer(rs_set_threads(0), envir = env)
}
