# Rows without columns: every kind either answers, every row found at one
# distance (0, or under cosine the distance a kind gives rows without length),
# or refuses the build with a clear error; none builds an index that it
# cannot query, or save and load.
test_that("every kind answers data without columns, or refuses to build on it", {
  refused <- list(
    balltree = "A ball tree needs data with at least one column.",
    lsh = "chunk_size must not be zero")
  x <- matrix(numeric(0), 5, 0)
  q <- matrix(numeric(0), 2, 0)
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  # Found ids are rows, none twice, the first always found; padding after.
  # (A graph pruned over rows that all tie may reach fewer than k of them.)
  answers <- function(r) {
    found <- !is.na(r$idx)
    all(found[, 1]) && all(r$idx[found] %in% 1:5) && all(is.infinite(r$dist[!found])) &&
      !any(apply(r$idx, 1, function(ids) anyDuplicated(ids[!is.na(ids)]))) &&
      length(unique(r$dist[found])) == 1
  }
  for (name in names(persist_kinds)) {
    kind <- persist_kinds[[name]]
    for (metric in kind_metrics(kind)) {
      for (precision in c("float", "double")) {
        info <- paste(name, metric, precision)
        if (!is.null(refused[[name]])) {
          expect_error(kind$build(x, metric, precision), refused[[name]], fixed = TRUE, info = info)
          next
        }
        h <- kind$build(x, metric, precision)
        res <- list(query = kind$query(h, q, 3L), self = kind$self(h, 3L))
        expect_true(answers(res$query) && answers(res$self), info = info)
        rs_ann_save(h, dir)
        back <- rs_ann_load(dir, name)
        expect_identical(list(query = kind$query(back, q, 3L), self = kind$self(back, 3L)), res, info = info)
        unlink(dir, recursive = TRUE)
      }
    }
  }
})
