# Rows shaped like small images on a blank background: 8 x 8 integers, most of
# them 0, each row a rectangle of values 1..9 at a random place. Most columns
# have median 0, so coordinates tie heavily; distances are exact in both
# precisions.
blank_rows <- function(n, seed) {
  set.seed(seed)
  side <- 8L
  x <- matrix(0, n, side * side)
  for (i in seq_len(n)) {
    rows <- sample(1:3, 1) + 0:(sample(2:4, 1) - 1)
    cols <- sample(1:3, 1) + 0:(sample(2:5, 1) - 1)
    cells <- as.vector(outer(rows, cols, function(r, c) (r - 1L) * side + c))
    x[i, cells] <- sample(1:9, length(cells), replace = TRUE)
  }
  x
}
