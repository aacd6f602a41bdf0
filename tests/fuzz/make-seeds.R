# Writes a saved index of every kind that can be saved, in both precisions and
# every metric it takes, into the directory given, as seeds of the load fuzzer.
args <- commandArgs(trailingOnly = TRUE)
out <- args[[1]]
library(brevanta)
source("tests/testthat/helper-persist.R")
dir.create(out, showWarnings = FALSE, recursive = TRUE)
set.seed(1)
x <- matrix(rnorm(24 * 3), 24, 3)
for (algo in names(persist_kinds)) {
  for (precision in c("float", "double")) {
    for (metric in kind_metrics(persist_kinds[[algo]])) {
      d <- tempfile()
      rs_ann_save(persist_kinds[[algo]]$build(x, metric, precision), d)
      file.copy(file.path(d, "index.bin"), file.path(out, paste0(algo, "-", precision, "-", metric, ".bin")),
                overwrite = TRUE)
      unlink(d, recursive = TRUE)
    }
  }
}
