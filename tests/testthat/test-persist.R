persist_data <- function(n = 40, dim = 5, seed = 1) {
  set.seed(seed)
  matrix(rnorm(n * dim), n, dim)
}

test_that("every kind survives a save and load in both precisions and every metric", {
  x <- persist_data()
  q <- persist_data(7, seed = 2)
  for (algo in names(persist_kinds)) {
    kind <- persist_kinds[[algo]]
    for (precision in c("float", "double")) {
      for (metric in kind_metrics(kind)) {
        info <- paste(algo, precision, metric)
        h <- kind$build(x, metric, precision)
        dir <- tempfile()
        expect_null(rs_ann_save(h, dir))
        g <- rs_ann_load(dir, algo)
        expect_identical(rs_ann_info(g), rs_ann_info(h), info = info)
        expect_identical(rs_ann_info(g)$precision, precision, info = info)
        expect_identical(kind$query(g, q, 6L), kind$query(h, q, 6L), info = info)
        expect_identical(kind$self(g, 4L), kind$self(h, 4L), info = info)
        # Saved again, the loaded index writes the same bytes.
        dir2 <- tempfile()
        rs_ann_save(g, dir2)
        expect_identical(index_bytes(dir2), index_bytes(dir), info = info)
        unlink(c(dir, dir2), recursive = TRUE)
      }
    }
  }
})

test_that("a save creates missing directories, replaces index.bin and touches nothing else", {
  root <- tempfile()
  on.exit(unlink(root, recursive = TRUE))
  dir <- file.path(root, "a", "b")
  x <- persist_data()
  rs_ann_save(rs_exhaustive_build(x, "euclidean", "double"), dir)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "index.bin")
  writeLines("mine", file.path(dir, "notes.txt"))
  h <- rs_hnsw_build(x, "cosine", 4L, 20L, 1L, "float", FALSE)
  rs_ann_save(h, dir)
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), c("index.bin", "notes.txt"))
  expect_identical(readLines(file.path(dir, "notes.txt")), "mine")
  expect_identical(rs_ann_info(rs_ann_load(dir, "hnsw")), rs_ann_info(h))

  # A failed save (index.bin is a directory that cannot be replaced) leaves
  # no temporary file behind.
  bad <- file.path(root, "bad")
  dir.create(file.path(bad, "index.bin", "inside"), recursive = TRUE)
  expect_error(rs_ann_save(h, bad), "^IO error: ")
  expect_identical(list.files(bad, all.files = TRUE, no.. = TRUE), "index.bin")

  # An empty directory is the current one.
  old <- setwd(root)
  on.exit(setwd(old), add = TRUE)
  rs_ann_save(h, "")
  expect_true(file.exists(file.path(root, "index.bin")))
  expect_identical(rs_ann_info(rs_ann_load("", "hnsw")), rs_ann_info(h))
})

test_that("every refusal of save and load reaches R with its text", {
  root <- tempfile()
  dir.create(root)
  on.exit(unlink(root, recursive = TRUE))
  x <- persist_data(10, 3)
  h <- rs_hnsw_build(x, "euclidean", 4L, 20L, 1L, "float", FALSE)
  good <- file.path(root, "good")
  rs_ann_save(h, good)
  bytes <- index_bytes(good)
  path <- function(d) file.path(d, "index.bin")
  with_bytes <- function(name, b) {
    d <- file.path(root, name)
    put_index_bytes(d, b)
    d
  }
  magic <- as.raw(c(0x42, 0x52, 0x56, 0x4E, 0x54, 0x41, 0, 0))
  writeLines("x", file.path(root, "afile"))
  d <- list(
    empty = with_bytes("empty", raw(0)),
    magic = with_bytes("magic", magic),
    v5 = with_bytes("v5", c(magic, as.raw(c(5, 0, 0, 0)))),
    width2 = with_bytes("width2", replace(bytes, 13, as.raw(2))),
    short = with_bytes("short", bytes[-length(bytes)]),
    long = with_bytes("long", c(bytes, as.raw(0))),
    metric = with_bytes("metric", {
      # The metric byte follows the vectors (count 30, 120 bytes), dim and n.
      b <- bytes
      b[14 + 4 + 1 + 120 + 1 + 1 + 1 + 1] <- as.raw(3)
      b
    })
  )
  cases <- list(
    list(quote(rs_ann_load(good, "HNSW")), "unknown index type 'HNSW'"),
    list(quote(rs_ann_load(good, " hnsw")), "unknown index type ' hnsw'"),
    list(quote(rs_ann_load(file.path(root, "none"), "hnsw")), "IO error: No such file or directory"),
    list(quote(rs_ann_load(root, "hnsw")), "IO error: No such file or directory"),
    list(quote(rs_ann_load(d$empty, "hnsw")),
         sprintf("'%s' is not an brevanta-core index file.", path(d$empty))),
    list(quote(rs_ann_load(d$magic, "hnsw")),
         sprintf("'%s' is an brevanta-core index file, but it is truncated.", path(d$magic))),
    list(quote(rs_ann_load(d$v5, "hnsw")),
         "Index format version 5 is not supported; this build reads version 6."),
    list(quote(rs_ann_load(good, "vamana")),
         "Index file holds a 'hnsw' index, but a 'vamana' index was requested."),
    list(quote(rs_ann_load(d$width2, "hnsw")),
         "Index file was written with a 2-byte float, but a 8-byte float was requested."),
    list(quote(rs_ann_load(d$short, "hnsw")), "Failed to decode the index: end of input"),
    list(quote(rs_ann_load(d$metric, "hnsw")), "Failed to decode the index: unknown variant index 3, expected variant index 0 <= i < 3"),
    list(quote(rs_ann_load(d$long, "hnsw")),
         sprintf("'%s' has trailing bytes after the index payload.", path(d$long))),
    list(quote(rs_ann_load(good, "annoy")),
         "Index file holds a 'hnsw' index, but a 'annoy' index was requested."),
    list(quote(rs_ann_load(good, "nsg")), "Index file holds a 'hnsw' index, but a 'nsg' index was requested."),
    list(quote(rs_ann_save(h, file.path(root, "afile", "sub"))), "IO error: "),
    list(quote(rs_ann_save(1, good)), "Expected ExternalPtr got Doubles"),
    list(quote(rs_ann_load(1, "hnsw")), "Expected")
  )
  for (cs in cases) {
    err <- tryCatch({ eval(cs[[1]]); "" }, error = conditionMessage)
    expect_true(startsWith(err, cs[[2]]), label = paste(deparse(cs[[1]]), "->", err))
  }
})

test_that("damaged files end in an R error or in an index that answers queries", {
  root <- tempfile()
  on.exit(unlink(root, recursive = TRUE))
  x <- persist_data(12, 3, seed = 3)
  huge <- list(as.raw(c(0xFD, 0, 0, 0, 0, 0, 1, 0, 0)), as.raw(c(0xFC, 0xFF, 0xFF, 0xFF, 0xFF)))
  for (algo in names(persist_kinds)) {
    kind <- persist_kinds[[algo]]
    for (precision in c("float", "double")) {
      metric <- if (precision == "float") "cosine" else "euclidean"
      saved <- file.path(root, paste(algo, precision, sep = "-"))
      rs_ann_save(kind$build(x, metric, precision), saved)
      b <- index_bytes(saved)
      dir <- scratch_dir()
      on.exit(unlink(dir, recursive = TRUE), add = TRUE)
      outcomes <- character()
      try_bytes <- function(bb) outcomes <<- c(outcomes, load_damaged(dir, bb, kind, algo))
      for (cut in seq_len(length(b)) - 1L) try_bytes(b[seq_len(cut)])
      for (at in seq_along(b)) {
        for (mask in c(0x01, 0x80, 0xFF)) try_bytes(replace(b, at, xor(b[at], as.raw(mask))))
        # A count (or any varint) claiming a huge number of items.
        for (h in huge) try_bytes(c(b[seq_len(at - 1L)], h, b[-seq_len(at)]))
      }
      info <- paste(algo, precision)
      expect_identical(setdiff(outcomes, c("error", "loaded")), character(), label = info)
      expect_true(all(outcomes[seq_along(b)] == "error"), label = info)
      expect_gt(sum(outcomes == "loaded"), 0, label = info)
    }
  }
})

test_that("write failures during a save are reported and leave the older index.bin whole", {
  skip_if(Sys.which("sh") == "")
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(5)
  old <- rs_exhaustive_build(matrix(runif(6), 2, 3), "euclidean", "float")
  rs_ann_save(old, dir)
  before <- index_bytes(dir)
  # A child R whose files may not grow past 512 bytes (the signal ignored, so
  # writes fail instead): a large payload fails while it is encoded, a small
  # one at the final flush.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "library(brevanta)",
    "set.seed(6)",
    "big <- rs_exhaustive_build(matrix(runif(30000), 10000, 3), 'euclidean', 'float')",
    "small <- rs_exhaustive_build(matrix(runif(300), 100, 3), 'euclidean', 'float')",
    sprintf("for (h in list(big, small)) cat(tryCatch(rs_ann_save(h, '%s'), error = conditionMessage), '\\n', sep = '')",
            dir)
  ), script)
  cmd <- sprintf("trap '' XFSZ; ulimit -f 1; exec '%s' '%s'", file.path(R.home("bin"), "Rscript"), script)
  out <- system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = FALSE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(out, c("Failed to encode the index: File too large after 3 payload bytes",
                          "IO error: File too large"))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "index.bin")
  expect_identical(index_bytes(dir), before)
})

# Forged files whose counts agree with each other only where the decoder looks
# first: an NN-Descent record of 8 rows of 2^61 columns (so n * dim wraps to 0
# and the empty row lists match it), and a SOAR record of one row of 16,384
# columns listed 65,536 times in a spill cell (a copy of each entry would take
# 4 GB).
forged_files <- function() {
  soar <- gzfile(test_path("fixtures", "soar-spill-copies.bin.gz"), "rb")
  on.exit(close(soar))
  list(nndescent = readBin(test_path("fixtures", "nndescent-dim-wraps.bin"), "raw", 1000),
       soar = readBin(soar, "raw", 1e6))
}
under_asan <- function() grepl("asan", Sys.getenv("LD_PRELOAD"))

test_that("forged files are refused as damaged in a child R that lives on", {
  files <- forged_files()
  dirs <- vapply(names(files), function(algo) {
    d <- tempfile()
    put_index_bytes(d, files[[algo]])
    d
  }, "")
  on.exit(unlink(dirs, recursive = TRUE))
  res <- run_in_subprocess(function(dirs) {
    library(brevanta)
    c(vapply(names(dirs), function(algo) tryCatch({
      rs_ann_load(dirs[[algo]], algo)
      "loaded"
    }, error = conditionMessage), ""), alive = "yes")
  }, list(dirs = dirs))
  expect_identical(res$value, c(
    nndescent = "Failed to decode the index: inconsistent index record: more rows or columns than an R matrix can hold",
    soar = "Failed to decode the index: inconsistent index record: spill_offsets does not rise from 0 to n over nlist cells",
    alive = "yes"))
})

test_that("a forged SOAR file is refused under a 4 GB limit without growing the process", {
  skip_on_os("windows")
  skip_if(under_asan(), "the sanitizer's shadow memory does not fit an address-space limit")
  dir <- tempfile()
  other <- tempfile()
  on.exit(unlink(c(dir, other), recursive = TRUE))
  put_index_bytes(dir, forged_files()$soar)
  put_index_bytes(other, as.raw(1:3))
  out <- run_with_address_limit(c(
    "kb <- function(field) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(field, readLines('/proc/self/status'), value = TRUE)))",
    # The library's first call reserves its own working memory: a load that
    # fails at the header makes it before the measure.
    sprintf("try(rs_ann_load('%s', 'soar'), silent = TRUE)", other),
    "before <- c(kb('^VmHWM'), kb('^VmPeak'))",
    sprintf("cat(tryCatch({rs_ann_load('%s', 'soar'); 'loaded'}, error = conditionMessage), '\\n')", dir),
    "cat(c(kb('^VmHWM'), kb('^VmPeak')) - before, '\\n')"
  ), 4000000)
  expect_identical(out[1], paste("Failed to decode the index: inconsistent index record:",
                                 "spill_offsets does not rise from 0 to n over nlist cells"))
  # The file holds 256 KiB; its load may take a few MiB, never the 4 GB that
  # its spill lists claim.
  grown <- as.numeric(strsplit(out[2], " ")[[1]])
  expect_length(grown, 2)
  expect_true(all(grown < 16 * 1024), label = paste("grew by", out[2], "KiB"))
})

test_that("indexes of rows without columns build, save, load and answer", {
  res <- run_in_subprocess(function() {
    library(brevanta)
    x <- matrix(numeric(0), 10, 0)
    builds <- list(
      nndescent = function(p) rs_nndescent_build(x, "euclidean", 4L, 0.001, 0.5, 3L, NULL, 2L, 1L, p, FALSE),
      nsg = function(p) rs_nsg_build(x, "euclidean", 4L, 8L, 16L, 4L, 1L, p, FALSE)
    )
    self <- list(nndescent = function(h) rs_nndescent_self(h, 3L, 16L, FALSE, TRUE, FALSE),
                 nsg = function(h) rs_nsg_self(h, 3L, 16L, FALSE, TRUE, FALSE))
    out <- list()
    for (algo in names(builds)) for (p in c("float", "double")) {
      dir <- tempfile()
      rs_ann_save(builds[[algo]](p), dir)
      r <- self[[algo]](rs_ann_load(dir, algo))
      out[[paste(algo, p)]] <- c(dim(r$idx), range(r$dist))
    }
    out
  })
  for (info in names(res$value)) expect_identical(res$value[[info]], c(10, 3, 0, 0), label = info)
})
