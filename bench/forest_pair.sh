#!/bin/sh
# Paired timing of the small-budget forest searches (bench/R/forest_pair.R):
# the working tree against earlier commits, each built into its own library
# under build/pair/, the builds taking turns in every round (their order
# rotates) so that the machine's drift falls on all of them alike. Prints the
# median QPS of each build and the median over rounds of the working tree's
# QPS over each other build's, and whether the answers' digests agree.
#   bench/forest_pair.sh ROUNDS REF [REF ...]
# FOREST_PAIR_KINDS narrows the kinds timed (see bench/R/forest_pair.R).
set -eu
cd "$(dirname "$0")/.."
rounds=$1
shift
root=$(pwd)
pair="$root/build/pair"
cache="$pair/cache"
mkdir -p "$pair"

install_tree() {  # source directory, library
    mkdir -p "$2"
    MAKEFLAGS=-j"$(nproc)" R CMD INSTALL --no-test-load --library="$2" "$1" >"$2.log" 2>&1 ||
        { echo "install of $1 failed; see $2.log" >&2; exit 1; }
}

labels="work"
install_tree "$root" "$pair/lib-work"
for ref in "$@"; do
    sha=$(git rev-parse --short "$ref")
    if [ ! -d "$pair/lib-$sha/brevanta" ]; then
        rm -rf "$pair/src-$sha"
        git worktree add --detach "$pair/src-$sha" "$sha" >/dev/null 2>&1
        install_tree "$pair/src-$sha" "$pair/lib-$sha"
        git worktree remove --force "$pair/src-$sha"
    fi
    labels="$labels $sha"
done

R_LIBS="$pair/lib-work" Rscript bench/R/forest_pair.R prepare "$cache"
out="$pair/timings.txt"
: >"$out"
r=1
while [ "$r" -le "$rounds" ]; do
    # Rotate the order of the builds from round to round.
    set -- $labels
    i=1
    while [ "$i" -lt "$r" ]; do
        first=$1
        shift
        set -- "$@" "$first"
        i=$((i + 1))
    done
    for label in "$@"; do
        R_LIBS="$pair/lib-$label" Rscript bench/R/forest_pair.R time "$cache" "$label" | sed "s/^/$r /" >>"$out"
    done
    r=$((r + 1))
done

Rscript -e '
t <- read.table(commandArgs(TRUE)[1], col.names = c("round", "label", "set", "kind", "setting", "qps", "recall", "digest"),
                colClasses = c("integer", "character", "character", "character", "integer", "numeric", "numeric", "character"))
labels <- unique(t$label)
for (key in unique(paste(t$set, t$kind, t$setting))) {
  s <- t[paste(t$set, t$kind, t$setting) == key, ]
  med <- sapply(labels, function(l) median(s$qps[s$label == l]))
  w <- s[s$label == "work", ]
  ratios <- sapply(labels[-1], function(l) {
    o <- s[s$label == l, ]
    median(w$qps[match(o$round, w$round)] / o$qps, na.rm = TRUE)
  })
  same <- length(unique(s$digest)) == 1
  cat(sprintf("%-28s %s | %s | recall %.4f | answers %s\n", key,
              paste(sprintf("%s %8.0f", labels, med), collapse = "  "),
              paste(sprintf("work/%s %.3f", labels[-1], ratios), collapse = "  "),
              s$recall[1], if (same) "identical" else "DIFFER"))
}' "$out"
