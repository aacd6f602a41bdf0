# A brute-force neighbour oracle in R: exact distances, ties to the smaller id.
oracle_dist <- function(x, q, metric) {
  d <- matrix(0, nrow(q), nrow(x))
  for (i in seq_len(nrow(q))) {
    diff <- t(x) - q[i, ]
    d[i, ] <- switch(metric,
      euclidean = colSums(diff^2),
      manhattan = colSums(abs(diff)),
      cosine = {
        p <- sqrt(rowSums(x^2)) * sqrt(sum(q[i, ]^2))
        ifelse(p > 0, 1 - drop(x %*% q[i, ]) / p, 1)
      })
  }
  d
}

oracle_knn <- function(x, q, k, metric) {
  d <- oracle_dist(x, q, metric)
  kk <- min(k, nrow(x))
  idx <- matrix(NA_integer_, nrow(q), k)
  dist <- matrix(Inf, nrow(q), k)
  for (i in seq_len(nrow(q))) {
    o <- order(d[i, ], seq_len(ncol(d)))[seq_len(kk)]
    idx[i, seq_len(kk)] <- o
    dist[i, seq_len(kk)] <- pmax(d[i, o], 0)
  }
  list(idx = idx, dist = dist)
}

# Small integer data: distances are exact in both precisions and ties are common.
integer_data <- function(n, dim, seed, range = 0:3) {
  set.seed(seed)
  matrix(as.numeric(sample(range, n * dim, replace = TRUE)), n, dim)
}
